/*
 * Exercises the decision rules of a segmented downloader by calling them with plain values, so no
 * test here opens a connection or waits for real time. The rules follow a transfer's path: a size
 * and a connection count become byte ranges, a range becomes request headers, the answer is judged
 * against what the item already knows, and the end of a request leads to a retry or a final
 * verdict. Many tests are tables whose rows sit on both sides of a limit. The retry tests also
 * carry state, because each decision returns the counters that the next call must receive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/engine/prober.h"
#include "core/engine/request_headers.h"
#include "core/engine/response_rules.h"
#include "core/engine/retry_policy.h"
#include "core/engine/segment_planner.h"

namespace kesto {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Returns the first entry whose name matches exactly, or nullopt. Header names are compared
// case-sensitively on purpose: the agent test distinguishes "user-AGENT" from "User-Agent", and
// ignoring case here would make its check for an absent second agent header fail.
std::optional<std::string> header(const HeaderLines& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

// Segment ends are inclusive, so a one-range file of N bytes ends at N - 1. The third field is the
// number of bytes already received, which is 0 in a new plan.
TEST(SegmentPlanner, CutsKnownSizesIntoRangesThatCoverTheFile) {
    struct Case {
        int64_t total;
        int connections;
        std::vector<Segment> expected;
    };
    // The rows fit one range per whole 262,144 bytes, at most one per connection and at least one.
    // 1,000,000 bytes hold three such pieces, so eight connections still give three ranges. The
    // cuts fall at i * total / 3 rounded down, 333,333 and 666,666, which leaves the spare byte to
    // the last range. Zero connections plan like one.
    const std::vector<Case> cases = {
        {262'144, 8, {{0, 262'143, 0}}},
        {524'287, 8, {{0, 524'286, 0}}},
        {524'288, 8, {{0, 262'143, 0}, {262'144, 524'287, 0}}},
        {1'000'000, 8, {{0, 333'332, 0}, {333'333, 666'665, 0}, {666'666, 999'999, 0}}},
        {1'000'000, 1, {{0, 999'999, 0}}},
        {1'000'000, 0, {{0, 999'999, 0}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SegmentPlanner::plan(true, c.total, c.connections), c.expected)
            << c.total << " bytes, " << c.connections << " connections";
    }

    const auto big = SegmentPlanner::plan(true, 100 * kMiB, 8);
    // Stops the test on a wrong count, because back() below would be undefined on an empty plan.
    ASSERT_EQ(big.size(), 8u);
    for (size_t i = 0; i < big.size(); ++i) {
        // 100 MiB divides evenly by 8 into 13,107,200 bytes, so starts and lengths can be compared
        // exactly without allowing for rounding.
        EXPECT_EQ(big[i].start, static_cast<int64_t>(i) * 100 * kMiB / 8);
        EXPECT_EQ(big[i].end - big[i].start + 1, 100 * kMiB / 8);
    }
    EXPECT_EQ(big.back().end, 100 * kMiB - 1);
}

// Cutting needs both range support and a known size. If either is missing there is a single range
// from byte 0, which ends at the last byte when the size is known and at Segment::openEnd when it
// is not.
TEST(SegmentPlanner, UsesOneRangeWithoutRangesOrSize) {
    EXPECT_EQ(SegmentPlanner::plan(false, 100 * kMiB, 8),
              (std::vector<Segment>{{0, 100 * kMiB - 1, 0}}));
    EXPECT_EQ(SegmentPlanner::plan(true, std::nullopt, 8),
              (std::vector<Segment>{{0, Segment::openEnd, 0}}));
    EXPECT_EQ(SegmentPlanner::plan(false, std::nullopt, 8),
              (std::vector<Segment>{{0, Segment::openEnd, 0}}));
    // A known empty file is complete at once.
    const auto empty = SegmentPlanner::plan(true, 0, 8);
    ASSERT_EQ(empty.size(), 1u);
    // An inclusive end of -1 gives a length of -1 - 0 + 1 = 0. The segment therefore counts as
    // done with nothing received, and no special flag for empty files is needed.
    EXPECT_EQ(empty[0], (Segment{0, -1, 0}));
    EXPECT_TRUE(empty[0].done());
    // A negative total is planned like an empty file, not like an unknown size, which would have
    // produced an open end.
    EXPECT_EQ(SegmentPlanner::plan(false, -5, 8), (std::vector<Segment>{{0, -1, 0}}));
}

// The rates are in bytes per second, with the global limit before the item's own. A low rate gains
// nothing from many connections, so the cap can only lower connLimit, never raise it.
TEST(SegmentPlanner, CapsConnectionsByTheConfiguredRates) {
    struct Case {
        int connLimit;
        double global;
        double own;
        int expected;
    };
    // The lower positive rate decides: 8 MiB/s global with 300 KiB/s of its own gives 1. Zero or
    // negative means no limit, so connLimit stands. The steps are inclusive at their lower edge:
    // 1,048,576 already allows 2, 4,194,303 still allows 2, and 4,194,304 allows 4. A connLimit of
    // 1 stays 1 even where the rate would allow 4.
    const std::vector<Case> cases = {
        {8, 500 * 1024.0, 0, 1},
        {8, 2048 * 1024.0, 0, 2},
        {8, 8192 * 1024.0, 0, 4},
        {8, 0, 0, 8},
        {8, 8192 * 1024.0, 300 * 1024.0, 1},
        {8, 0, 1'048'576.0, 2},
        {8, 4'194'303.0, 0, 2},
        {8, 4'194'304.0, 0, 4},
        {3, 0, 0, 3},
        {1, 8192 * 1024.0, 0, 1},
        {8, -5, -1, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SegmentPlanner::connectionCap(c.connLimit, c.global, c.own), c.expected)
            << c.connLimit << " " << c.global << " " << c.own;
    }
}

TEST(SegmentPlanner, SplitsOnlyRangesAboveTheThresholdAtTheMiddleOfWhatIsLeft) {
    // The first range holds 524,288 bytes and the second 524,289, one on each side of the
    // threshold. The second argument lists the indexes that may be split, so a large enough range
    // is ignored unless it is listed.
    std::vector<Segment> segments = {{0, 524'287, 0}, {524'288, 1'048'576, 0}};
    // 524,288 left is not enough; 524,289 is.
    EXPECT_EQ(SegmentPlanner::splitCandidate(segments, {0}), std::nullopt);
    EXPECT_EQ(SegmentPlanner::splitCandidate(segments, {0, 1}), 1u);
    EXPECT_EQ(SegmentPlanner::splitCandidate(segments, {}), std::nullopt);

    // A range with 100 bytes received, so the next byte is 1100 and 2,097,052 are left. Half of
    // that is 1,048,526, which puts the cut at 1,049,626. Measuring from the next byte rather than
    // from the start keeps received bytes out of the tail.
    Segment running{1000, 1000 + 2 * kMiB - 1, 100};
    // split shortens its argument in place and returns the rest as a new segment. The caller has
    // to keep both, since the tail's bytes no longer belong to the original range.
    const Segment tail = SegmentPlanner::split(running);
    const int64_t next = 1100;
    const int64_t left = 2 * kMiB - 100;
    EXPECT_EQ(tail.start, next + left / 2);
    // The two halves must meet without a gap or an overlap; either one would lose bytes or fetch
    // them twice.
    EXPECT_EQ(running.end, tail.start - 1);
    EXPECT_EQ(tail.end, 1000 + 2 * kMiB - 1);
    EXPECT_EQ(tail.received, 0);

    Segment edge{0, 524'288, 0};  // 524,289 left
    const Segment edgeTail = SegmentPlanner::split(edge);
    // An odd remainder is rounded down: 524,289 / 2 = 262,144, so the front keeps 262,144 bytes
    // and the tail takes 262,145.
    EXPECT_EQ(edgeTail.start, 262'144);

    // On a tie the lowest index wins.
    std::vector<Segment> tie = {
        {0, 9 * kMiB - 1, 0}, {9 * kMiB, 18 * kMiB - 1, 0}, {18 * kMiB, 20 * kMiB, 0}};
    // Ranges 0 and 1 both have 9 MiB left, and range 2 only 2 MiB and one byte. The indexes are
    // passed in descending order so that taking the first listed one would give a wrong answer.
    EXPECT_EQ(SegmentPlanner::splitCandidate(tie, {2, 1, 0}), 0u);
}

TEST(ContentRangeParser, ReadsOnlyWellFormedDigitValues) {
    struct Case {
        std::optional<std::string> text;
        std::optional<ContentRange> expected;
    };
    // A malformed range rejects the whole value, while a malformed total only drops the total,
    // because the range is still usable without it. Spaces around the numbers are accepted. The
    // twenty-digit start does not fit in 64 bits and must be rejected rather than wrap round to
    // some other offset.
    const std::vector<Case> cases = {
        {"bytes 0-99/1000", ContentRange{0, 99, 1000}},
        {"bytes 0-99/*", ContentRange{0, 99, std::nullopt}},
        {"bytes */5000", ContentRange{std::nullopt, std::nullopt, 5000}},
        {"bytes  100-199 / 200 ", ContentRange{100, 199, 200}},
        {"bytes 0-99", std::nullopt},
        {"bytes=0-99/100", std::nullopt},
        {"bytes 5-/100", std::nullopt},
        {"bytes -5/100", std::nullopt},
        {"bytes 0-99/", std::nullopt},
        {"bytes /100", std::nullopt},
        {"bytes 1-2-3/100", std::nullopt},
        {"bytes +5-10/100", std::nullopt},
        {"bytes -1-10/100", std::nullopt},
        {"bytes 0x10-20/100", std::nullopt},
        {"bytes 99999999999999999999-1/100", std::nullopt},
        // A signed or odd total is no total: it must never shrink the file.
        {"bytes 0-99/-1", ContentRange{0, 99, std::nullopt}},
        {"bytes 0-99/+100", ContentRange{0, 99, std::nullopt}},
        {"bytes 0-99/1e3", ContentRange{0, 99, std::nullopt}},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResponseRules::parseContentRange(c.text), c.expected)
            << c.text.value_or("<none>");
    }
}

TEST(ResponseRules, ComparesEntityTagsLeniently) {
    struct Case {
        std::optional<std::string> fresh;
        std::optional<std::string> known;
        bool differ;
    };
    // Tags are compared after trimming spaces and dropping a leading W/, so W/"a" equals "a". A
    // missing or blank tag on either side proves nothing and counts as no difference; otherwise a
    // server that omits the tag on some answers would force restarts.
    const std::vector<Case> cases = {
        {"\"a\"", "\"a\"", false}, {"W/\"a\"", "\"a\"", false},    {" \"a\" ", "\"a\"", false},
        {"\"a\"", "\"b\"", true},  {"\"a\"", std::nullopt, false}, {std::nullopt, "\"a\"", false},
        {"  ", "\"a\"", false},    {"W/\"a\"", "W/\"b\"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResponseRules::etagsDiffer(c.fresh, c.known), c.differ)
            << c.fresh.value_or("<none>") << " vs " << c.known.value_or("<none>");
    }
}

TEST(ResponseRules, DecidesEachAnswerOnce) {
    using A = ResponseAction;
    // Base case: one of four ranges of a 4000-byte file, waiting for byte 1000 while four requests
    // are live. The contexts below copy it and change only what their rows need, so an edit here
    // shifts many expected actions.
    ResponseContext ranged;
    ranged.acceptsRanges = true;
    ranged.totalBytes = 4000;
    ranged.etag = "\"v1\"";
    ranged.segmentCount = 4;
    ranged.segmentNext = 1000;
    ranged.liveRequests = 4;

    ResponseContext fresh = ranged;  // the lone first range of a new download
    fresh.segmentCount = 1;
    fresh.segmentNext = 0;

    // A download without range support, with one segment and no known size or tag.
    ResponseContext plain;
    plain.segmentCount = 1;

    // Bytes already held turn a 403 or 410 from a failed link into an expired one.
    ResponseContext holding = ranged;
    holding.downloadedBytes = 10'000'000;

    // With a single live request a 503 cannot be blamed on too many connections, so it is refused
    // instead of lowering the server cap.
    ResponseContext single = ranged;
    single.liveRequests = 1;

    ResponseContext badOnce = ranged;
    badOnce.badRange = 1;

    ResponseContext noTag = ranged;
    noTag.etag.reset();
    ResponseContext json = ranged;
    json.fileName = "data.json";
    ResponseContext freshGz = fresh;
    freshGz.fileName = "backup.tar.GZ";
    ResponseContext decoding = plain;
    decoding.decoding = true;
    decoding.fileName = "data.json";

    struct Case {
        std::string name;
        ResponseHead head;
        ResponseContext context;
        A action;
    };
    // Each head gives status, tag, Content-Range, body length (-1 for none) and, where present,
    // the content coding. For a 206 the start must equal segmentNext: 1001 against 1000 is
    // refused, and with one bad range already counted the download restarts without ranges. A 200
    // carries the file from byte 0, so it fits only when segmentNext is 0. A gzip body is accepted
    // under a .gz name in any letter case, but an error status is judged before the coding.
    const std::vector<Case> cases = {
        {"fitting 206", {206, "\"v1\"", "bytes 1000-1999/4000", 1000}, ranged, A::accept},
        {"206 weak tag same text",
         {206, "W/\"v1\"", "bytes 1000-1999/4000", 1000},
         ranged,
         A::accept},
        {"206 one byte late", {206, "\"v1\"", "bytes 1001-1999/4000", 999}, ranged, A::refuse},
        {"206 second bad range",
         {206, "\"v1\"", "bytes 1001-1999/4000", 999},
         badOnce,
         A::restartWithoutRanges},
        {"206 without Content-Range", {206, "\"v1\"", std::nullopt, 1000}, ranged, A::refuse},
        {"206 new total", {206, "\"v1\"", "bytes 1000-1999/5000", 1000}, ranged, A::fileChanged},
        {"206 new tag", {206, "\"v2\"", "bytes 1000-1999/4000", 1000}, ranged, A::fileChanged},
        {"200 to first range", {200, "\"v1\"", std::nullopt, 4000}, fresh, A::accept},
        {"200 to mid-file range",
         {200, "\"v1\"", std::nullopt, 4000},
         ranged,
         A::restartWithoutRanges},
        {"200 with other size", {200, "\"v1\"", std::nullopt, 3000}, fresh, A::fileChanged},
        {"203 to a range", {203, "\"v1\"", std::nullopt, 4000}, ranged, A::refuse},
        {"300 to a range", {300, std::nullopt, std::nullopt, 100}, ranged, A::refuse},
        {"304 to a range", {304, "\"v1\"", std::nullopt, -1}, fresh, A::refuse},
        {"204 to a range", {204, std::nullopt, std::nullopt, -1}, fresh, A::refuse},
        {"416 with total", {416, std::nullopt, "bytes */3000", -1}, ranged, A::fileChanged},
        {"416 plain", {416, std::nullopt, std::nullopt, -1}, plain, A::refuse},
        {"404 before bytes", {404, std::nullopt, std::nullopt, -1}, ranged, A::linkFailed},
        {"403 after bytes", {403, std::nullopt, std::nullopt, -1}, holding, A::linkExpired},
        {"410 after bytes", {410, std::nullopt, std::nullopt, -1}, holding, A::linkExpired},
        {"401 before bytes", {401, std::nullopt, std::nullopt, -1}, plain, A::linkFailed},
        {"503 with 4 live", {503, std::nullopt, std::nullopt, -1}, ranged, A::serverCap},
        {"429 with 4 live", {429, std::nullopt, std::nullopt, -1}, ranged, A::serverCap},
        {"503 alone", {503, std::nullopt, std::nullopt, -1}, single, A::refuse},
        {"500", {500, std::nullopt, std::nullopt, -1}, ranged, A::refuse},
        {"plain 200", {200, "\"x\"", std::nullopt, 4000}, plain, A::accept},
        {"plain 203", {203, std::nullopt, std::nullopt, -1}, plain, A::accept},
        {"plain 206", {206, std::nullopt, "bytes 0-9/10", 10}, plain, A::refuse},
        {"plain 204", {204, std::nullopt, std::nullopt, -1}, plain, A::refuse},
        {"plain 300", {300, std::nullopt, std::nullopt, 500}, plain, A::refuse},
        {"new tag while item has none",
         {206, "\"v9\"", "bytes 1000-1999/4000", 1000},
         noTag,
         A::accept},
        {"gzip 206 under a .json name",
         {206, "\"v1\"", "bytes 1000-1999/4000", 1000, "gzip"},
         json,
         A::decodeContent},
        {"gzip 200 under a .gz name",
         {200, "\"v1\"", std::nullopt, 4000, "gzip"},
         freshGz,
         A::accept},
        {"br under a .gz name",
         {200, "\"v1\"", std::nullopt, 4000, "br"},
         freshGz,
         A::decodeContent},
        {"identity coding",
         {206, "\"v1\"", "bytes 1000-1999/4000", 1000, " identity"},
         json,
         A::accept},
        {"none coding", {206, "\"v1\"", "bytes 1000-1999/4000", 1000, "None"}, json, A::accept},
        {"zstd under a .json name",
         {206, "\"v1\"", "bytes 1000-1999/4000", 1000, "zstd"},
         json,
         A::decodeContent},
        {"gzip 404", {404, std::nullopt, std::nullopt, -1, "gzip"}, json, A::linkFailed},
        {"gzip while decoding", {200, std::nullopt, std::nullopt, 98, "gzip"}, decoding, A::accept},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResponseRules::decide(c.head, c.context).action, c.action) << c.name;
    }
}

TEST(ResponseRules, CarriesWhatTheItemLearns) {
    ResponseContext ranged;
    ranged.acceptsRanges = true;
    ranged.totalBytes = 4000;
    ranged.segmentCount = 4;
    ranged.segmentNext = 1000;
    ranged.liveRequests = 2;

    // A partial answer with a new total restarts with that total and tag.
    auto decision = ResponseRules::decide({206, "\"v2\"", "bytes 1000-1999/5000", 1000}, ranged);
    EXPECT_EQ(decision.action, ResponseAction::fileChanged);
    EXPECT_EQ(decision.total, 5000);
    EXPECT_EQ(decision.etag, "\"v2\"");

    // Without a total in the answer the known size is kept.
    ranged.etag = "\"v1\"";
    decision = ResponseRules::decide({206, "\"v2\"", "bytes 1000-1999/*", 1000}, ranged);
    // The tag alone shows that the file changed here, since "*" states no total that could
    // disagree with 4000.
    EXPECT_EQ(decision.total, 4000);

    // 416 restarts with the size the server states, or none.
    decision = ResponseRules::decide({416, std::nullopt, "bytes */3000", -1}, ranged);
    EXPECT_EQ(decision.total, 3000);
    // An unreadable Content-Range still restarts the item, but clears the total. Keeping 4000
    // would preserve a size that the server has just contradicted.
    decision = ResponseRules::decide({416, std::nullopt, "garbage", -1}, ranged);
    EXPECT_EQ(decision.action, ResponseAction::fileChanged);
    EXPECT_EQ(decision.total, std::nullopt);

    // An unfitting partial answer is flagged so that the caller counts it.
    decision = ResponseRules::decide({206, std::nullopt, "bytes 0-9/4000", 10}, ranged);
    // The answer starts at byte 0 while the segment waits for 1000. The decision only reports
    // this; the count that leads to a restart without ranges lives in the context the caller
    // passes in.
    EXPECT_TRUE(decision.badRange);

    // A tag arriving for an item without one is stored as sent.
    ranged.etag.reset();
    decision = ResponseRules::decide({206, " W/\"x\"", "bytes 1000-1999/4000", 1000}, ranged);
    // The leading space and the W/ mark survive because normalising happens only when tags are
    // compared.
    EXPECT_EQ(decision.storeEtag, " W/\"x\"");

    // A decoded stream never takes the encoded length for its size.
    ResponseContext decoding;
    // The 98 in the next call is the length of the gzip body. Learning it as the file size would
    // make the longer decoded output look wrong.
    decoding.segmentCount = 1;
    decoding.decoding = true;
    EXPECT_EQ(
        ResponseRules::decide({200, std::nullopt, std::nullopt, 98, "gzip"}, decoding).learnedTotal,
        std::nullopt);

    // A plain stream learns its size from the first whole answer, and a
    // different size later means another file.
    ResponseContext plain;
    plain.segmentCount = 1;
    decision = ResponseRules::decide({200, "\"t\"", std::nullopt, 777}, plain);
    EXPECT_EQ(decision.learnedTotal, 777);
    EXPECT_EQ(decision.storeEtag, "\"t\"");
    // Sets a known size that differs from the 777 of the next answer, so the same call that taught
    // a size before now reports a changed file.
    plain.totalBytes = 700;
    decision = ResponseRules::decide({200, std::nullopt, std::nullopt, 777}, plain);
    EXPECT_EQ(decision.action, ResponseAction::fileChanged);
    EXPECT_EQ(decision.total, 777);
}

TEST(RequestHeaders, BuildsRangeAgentEncodingAndIfRange) {
    // Ten bytes are already received, so the request resumes at 1000 + 10 = 1010, with the
    // inclusive end unchanged.
    const Segment middle{1000, 1999, 10};
    auto headers = RequestHeaders::build({}, true, middle, "\"strong\"");
    EXPECT_EQ(header(headers, "Range"), "bytes=1010-1999");
    EXPECT_EQ(header(headers, "If-Range"), "\"strong\"");
    EXPECT_EQ(header(headers, "User-Agent"), Prober::appUA());
    EXPECT_EQ(header(headers, "Accept-Encoding"), "identity");

    headers = RequestHeaders::build({}, true, {0, Segment::openEnd, 0}, "W/\"weak\"");
    EXPECT_EQ(header(headers, "Range"), "bytes=0-");
    // If-Range needs a strong tag under the HTTP rules, so a weak one is left out while the Range
    // header is still sent. An open end gives "bytes=0-".
    EXPECT_EQ(header(headers, "If-Range"), std::nullopt);

    // Without range support both headers go, even though a strong tag and a partly received
    // segment are supplied.
    headers = RequestHeaders::build({}, false, middle, "\"strong\"");
    EXPECT_EQ(header(headers, "Range"), std::nullopt);
    EXPECT_EQ(header(headers, "If-Range"), std::nullopt);

    // A caller's agent header replaces the default whatever its letter case, but its
    // Accept-Encoding is overridden with identity. The size check of 2 shows that neither header
    // is sent twice.
    headers = RequestHeaders::build({{"user-AGENT", "Browser/1"}, {"Accept-Encoding", "gzip"}},
                                    false, middle, std::nullopt);
    EXPECT_EQ(header(headers, "user-AGENT"), "Browser/1");
    EXPECT_EQ(header(headers, "User-Agent"), std::nullopt);
    EXPECT_EQ(header(headers, "Accept-Encoding"), "identity");
    EXPECT_EQ(headers.size(), 2u);
}

TEST(RequestHeaders, DropsHeadersThatAreUnsafeOrChangeTheStatusLogic) {
    struct Case {
        std::string name;
        std::string value;
        bool kept;
    };
    // Kept names are plain tokens; spaces, colons, empty names and non-ASCII letters are dropped,
    // as are values with CR, LF or NUL. The explicit length 3 is needed because a string built
    // from the bare literal would end at the NUL. Framing and conditional headers are dropped in
    // any letter case, since a caller's Range or If-None-Match would change which status the
    // response rules should expect.
    const std::vector<Case> cases = {
        {"Cookie", "a=b", true},
        {"Referer", "http://127.0.0.1/", true},
        {"X-Token_1", "x", true},
        {"Bad Name", "x", false},
        {"Bad:Name", "x", false},
        {"", "x", false},
        {"Tên", "x", false},
        {"X-Inject", "a\r\nRange: bytes=5-", false},
        {"X-Newline", "a\nb", false},
        {"X-Nul", std::string("a\0b", 3), false},
        {"Host", "evil", false},
        {"content-length", "5", false},
        {"Transfer-Encoding", "chunked", false},
        {"Connection", "close", false},
        {"range", "bytes=0-", false},
        {"If-Range", "\"x\"", false},
        {"If-None-Match", "\"x\"", false},
        {"If-Match", "\"x\"", false},
        {"If-Modified-Since", "Mon", false},
        {"If-Unmodified-Since", "Mon", false},
    };
    for (const auto& c : cases) {
        // Range support is off and no tag is given, so build adds no Range or If-Range itself. A
        // match on such a name can then only come from the caller's header.
        const auto headers =
            RequestHeaders::build({{c.name, c.value}}, false, {0, 9, 0}, std::nullopt);
        const bool kept =
            std::ranges::any_of(headers, [&](const auto& h) { return h.first == c.name; });
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(RetryPolicy, BacksOffExponentiallyUpToThirtySeconds) {
    // The wait is 2^(n-1) seconds, capped at 30: n = 5 gives 16, and n = 6 would give 32 but is
    // cut to 30. The row for 40 checks that the cap also holds for large exponents.
    const std::vector<std::pair<int, double>> cases = {{1, 1},  {2, 2},  {3, 4},  {4, 8},
                                                       {5, 16}, {6, 30}, {7, 30}, {40, 30}};
    for (const auto& [n, seconds] : cases) {
        EXPECT_DOUBLE_EQ(RetryPolicy::backoff(n).count(), seconds) << n;
    }
}

TEST(RetryPolicy, GrowsAndShrinksOnlyAfterTheirWaits) {
    using S = std::chrono::duration<double>;
    struct Case {
        int connLimit;
        int maxConnections;
        std::optional<int> serverCap;
        double since;
        bool due;
    };
    // Growth needs strictly more than 4 s, or more than 60 s once connLimit has reached the server
    // cap: 3 of 3 is not due at 60.0 but is at 60.5, while 2 of 3 is due after 4.5. At
    // maxConnections no wait is long enough.
    const std::vector<Case> cases = {
        {4, 8, std::nullopt, 4.0, false},
        {4, 8, std::nullopt, 4.01, true},
        {8, 8, std::nullopt, 1000, false},
        {3, 8, 3, 60.0, false},
        {3, 8, 3, 60.5, true},
        {2, 8, 3, 4.5, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RetryPolicy::growthDue(c.connLimit, c.maxConnections, c.serverCap, S(c.since)),
                  c.due)
            << c.connLimit << "/" << c.maxConnections << " after " << c.since;
    }
    // Shrinking needs strictly more than 3 s and more than two connections. Halving rounds down
    // but never below 1, so 3 becomes 1 and 1 stays 1.
    EXPECT_TRUE(RetryPolicy::shrinkDue(3, S(3.5)));
    EXPECT_FALSE(RetryPolicy::shrinkDue(3, S(3.0)));
    EXPECT_FALSE(RetryPolicy::shrinkDue(2, S(100)));
    EXPECT_EQ(RetryPolicy::halved(8), 4);
    EXPECT_EQ(RetryPolicy::halved(3), 1);
    EXPECT_EQ(RetryPolicy::halved(1), 1);
}

// Ends of requests in time order, each read against the counters the ones
// before it left, on a virtual clock.
TEST(RetryPolicy, ReadsEachEndOfARequestFromTheCounters) {
    using Verdict = RetryPolicy::Verdict;
    struct End {
        double at;  // seconds
        std::optional<TransferError> error;
        int retries = 0;
        int64_t attemptBytes = 0;
        // Equals the default highWater below, so an end counts as no progress unless its row
        // raises the total above the mark.
        int64_t total = 1000;
        bool segmentComplete = false;
        bool dismissed = false;
    };
    struct Case {
        std::string what;
        std::vector<End> ends;
        Verdict last;
        int stall;
        int64_t highWater = 1000;  // held at the start
    };
    const auto refused = TransferError::url(UrlError::cannotConnectToHost);
    const auto lookup = TransferError::url(UrlError::cannotFindHost);
    const auto cut = TransferError::url(UrlError::networkConnectionLost);
    // One end at each of `times`, all alike.
    const auto at = [](std::vector<double> times, End like) {
        std::vector<End> ends;
        for (const double t : times) {
            like.at = t;
            ends.push_back(like);
        }
        return ends;
    };
    // An end every second for `seconds`: as many as eight connections bring.
    const auto everySecond = [](int seconds, End like) {
        std::vector<End> ends;
        for (int t = 0; t <= seconds; ++t) {
            like.at = t;
            ends.push_back(like);
        }
        return ends;
    };
    // A failure starts a new step only once the back-off of the current step has passed, so
    // simultaneous cuts count once. Steps start at 0, 1, 3, 7, 15 and 31 s, then every 30 s; step
    // 41 starts at 31 + 35 * 30 = 1081 s, where the outage verdict falls. Only a total above
    // highWater resets the steps: 1500 against 1000 does, while 400 does not, even with 5000 bytes
    // received. Separately, a segment gives up after 40 retries, whatever the step count.
    const std::vector<Case> cases = {
        {"a finished segment starts what is left",
         {{0, std::nullopt, 0, 0, 1000, true}},
         Verdict::next,
         0},
        {"an end the downloader caused counts for nothing",
         {{0, TransferError::url(UrlError::cancelled), 0, 0, 1000, false, true}},
         Verdict::dismissed,
         0},
        {"a permanent link error ends at once",
         {{0, TransferError::url(UrlError::badUrl)}},
         Verdict::linkBroken,
         0},
        {"eight connections cut by one refusal count one step",
         at({0, 0, 0, 0, 0, 0, 0, 0.3}, {0, refused}), Verdict::retry, 1},
        {"an end after the step's back-off is the next step", at({0, 0.5, 1.0}, {0, refused}),
         Verdict::retry, 2},
        {"refusals every second give up only at the 41st step, after 1081 s",
         everySecond(1081, {0, refused}), Verdict::outage, 41},
        {"a second before that they still retry", everySecond(1080, {0, refused}), Verdict::retry,
         40},
        {"clean ends without progress fail short at the sixth step",
         at({0, 1, 3, 7, 15, 31}, {0, std::nullopt}), Verdict::shortData, 6},
        {"clean ends of one step do not add up", at({0, 0, 0, 0, 0, 0, 0, 0}, {0, std::nullopt}),
         Verdict::retry, 1},
        {"bytes that leave the total below the mark fail short at the sixth step",
         at({0, 1, 3, 7, 15, 31}, {0, cut, 0, 5000, 400}), Verdict::shortData, 6},
        {"progress starts the steps again",
         {{0, refused}, {1, refused}, {3, cut, 0, 500, 1500}},
         Verdict::retry,
         0},
        {"a host-lookup failure before any byte ends at once",
         {{0, lookup, 0, 0, 0}},
         Verdict::hostNotFound,
         1,
         0},
        {"host-lookup failures of one outage count once", at({0, 0, 0, 0, 0, 0}, {0, lookup}),
         Verdict::retry, 1},
        {"once bytes came, host-lookup failures ride the outage ladder",
         at({0, 1, 3, 7, 15, 31, 61}, {0, lookup}), Verdict::retry, 7},
        {"and give up only at its end, as an outage", everySecond(1081, {0, lookup}),
         Verdict::outage, 41},
        {"a segment's 40th attempt still retries", {{0, refused, 39}}, Verdict::retry, 1},
        {"its 41st gives up", {{0, refused, 40}}, Verdict::outage, 1},
        {"answers refused on every request keep the 40-attempt ladder",
         {{0, TransferError::url(UrlError::cancelled), 39}},
         Verdict::retry,
         1},
        {"an undecodable coding keeps the 40-attempt ladder",
         {{0, TransferError::url(UrlError::cannotDecodeRawData), 39}},
         Verdict::retry,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SteadyTime zero{};
        RetryPolicy::Counters counters;
        counters.highWater = c.highWater;
        RetryPolicy::Decision decision;
        for (const auto& end : c.ends) {
            // Builds the time from the row's seconds, so rows covering 18 minutes run without
            // sleeping. The cast is explicit because fractional seconds do not convert implicitly
            // to a duration with whole ticks.
            const SteadyTime now =
                zero + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(end.at));
            decision = RetryPolicy::onEnd({.dismissed = end.dismissed,
                                           .segmentComplete = end.segmentComplete,
                                           .error = end.error,
                                           .retries = end.retries,
                                           .attemptBytes = end.attemptBytes,
                                           .total = end.total},
                                          counters, now);
            // Feeds the counters back for the next end. Without this each end would look like the
            // first failure and no step count could pass 1.
            counters = decision.counters;
            // Addresses are compared to recognise the last element, since ends built from one
            // template can be alike. A final verdict before that element fails the row even if the
            // last verdict would have matched.
            if (decision.verdict != Verdict::retry && &end != &c.ends.back()) {
                ADD_FAILURE() << "ended early at " << end.at << " s";
                break;
            }
        }
        EXPECT_EQ(decision.verdict, c.last);
        EXPECT_EQ(counters.stall, c.stall);
    }
}

TEST(RetryPolicy, ARetryWaitsItsAttemptsBackOffAndFailuresHalveOnce) {
    const SteadyTime zero{};
    RetryPolicy::Counters counters;
    counters.highWater = 1000;
    const auto cut = TransferError::url(UrlError::networkConnectionLost);
    std::vector<bool> halved;
    for (int i = 0; i < 4; ++i) {
        // The retries stay at 4, so attempt 5 and its 8.0 s wait repeat on each turn although the
        // counters change. The wait thus belongs to the segment's attempt and not to the shared
        // step count. The last argument is fixed at 0.5 so that the wait can be compared exactly.
        const auto decision = RetryPolicy::onEnd({.dismissed = false,
                                                  .segmentComplete = false,
                                                  .error = cut,
                                                  .retries = 4,
                                                  .attemptBytes = 0,
                                                  .total = 1000},
                                                 counters, zero + std::chrono::seconds(i), 0.5);
        EXPECT_EQ(decision.attempt, 5);
        EXPECT_DOUBLE_EQ(decision.backoff.count(), 8.0);
        halved.push_back(decision.halve);
        counters = decision.counters;
    }
    // The third failure in a row halves; the fourth, within 3 s, does not.
    EXPECT_EQ(halved, (std::vector<bool>{false, false, true, false}));
}

}  // namespace kesto
