/*
 * Checks how a download item counts its bytes, names its files and survives being saved as JSON.
 * Most of the JSON tests start from one fully filled item, encode it, damage the text or the
 * parsed object, and decode it again through the stored-item helpers or through ItemStore. Two
 * promises are held against each other: what a save writes reads back equal, and a damaged record
 * is either refused whole or mended in one defined way. Each test builds its own items and shares
 * no changing state, so the tests may run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/download_item.h"
#include "core/model/file_names.h"
#include "core/model/item_store.h"
#include "core/support/json.h"
#include "core/support/json_writer.h"
#include "support/stored_item.h"

namespace kesto {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Meant for literals that parse: the result is dereferenced with no check, so a text that is no
// URL must not be passed here.
Url url(const char* text) {
    return *Url::parse(text);
}

// Builds the same value at each call, with a fixed id and fixed dates, so a decoded item can be
// compared with a fresh fullItem(). Each optional field is set, which gives the stored object its
// full set of keys.
DownloadItem fullItem() {
    DownloadItem item(*Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                      url("https://example.com/files/video.mp4?token=a%20b"), "video.mp4",
                      "/home/user/Tải về", {{"Cookie", "a=1; b=\"2\""}, {"Referer", "x"}},
                      url("https://example.com/page"));
    item.totalBytes = 3000;
    item.acceptsRanges = true;
    // The ranges tile bytes 0 to 2999 for the total of 3000. An unfinished item whose ranges left
    // a hole or overlapped would come back from decoding with no ranges, and the round trips would
    // fail.
    item.segments = {{0, 999, 1000}, {1000, 1999, 12}, {2000, 2999, 0}};
    item.state = DownloadState::failed;
    // Letters beyond ASCII, a line break, a tab, quotes and a control character all have to
    // survive the escaping of JSON text.
    item.errorMessage = "Lỗi mạng\n\t\"quoted\" \x01";
    item.networkFailure = true;
    item.createdAt = Date{787654321.123456};
    item.completedAt = Date{787654399.5};
    item.etag = "\"abc\"";
    item.mime = "video/mp4";
    item.speedLimitKBps = 512;
    return item;
}

// The writer appends to the string it was built on, so the text is complete once write returns.
std::string encode(const DownloadItem& item) {
    std::string out;
    JsonWriter writer(out);
    item.write(writer);
    return out;
}

}  // namespace

TEST(DownloadState, RawValuesRoundTripAndOnlyProbingAndDownloadingAreActive) {
    const std::pair<DownloadState, bool> cases[] = {
        {DownloadState::queued, false},      {DownloadState::probing, true},
        {DownloadState::downloading, true},  {DownloadState::paused, false},
        {DownloadState::completed, false},   {DownloadState::failed, false},
        {DownloadState::needsNewLink, false}};
    for (auto [state, active] : cases) {
        EXPECT_EQ(state.isActive(), active) << state.rawValue();
        // fromRaw gives an optional, so this comparison also fails when a state's own raw value is
        // not recognised.
        EXPECT_EQ(DownloadState::fromRaw(state.rawValue()), state);
    }
    EXPECT_EQ(DownloadState(DownloadState::needsNewLink).rawValue(), "needsNewLink");
    EXPECT_FALSE(DownloadState::fromRaw("running"));
    // Raw values match by exact case, and an unknown one gives no state rather than a default.
    EXPECT_FALSE(DownloadState::fromRaw("Queued"));
    EXPECT_FALSE(DownloadState::fromRaw(""));
}

TEST(Segment, ArithmeticFollowsTheInclusiveEndAndSaturatesOnDamagedValues) {
    // The expected values for one range: the next byte to fetch, how many bytes are left, and
    // whether the range is finished.
    struct Case {
        Segment segment;
        int64_t next;
        int64_t remaining;
        bool done;
    };
    // The end is part of the range: 0..99 with 99 received goes on at byte 99 with 99 - 99 + 1 = 1
    // byte left. Too many received bytes move next() past the end, to 150, but leave 0 remaining,
    // not a negative count.
    const Case cases[] = {
        {{0, 99, 100}, 100, 0, true},
        {{0, 99, 99}, 99, 1, false},
        {{100, 199, 0}, 100, 100, false},
        {{0, 99, 150}, 150, 0, true},
        {{0, Segment::openEnd, 5000}, 5000, Segment::openEnd - 4999, false},
        // Values only a damaged list can hold: nothing may wrap around.
        {{kMax, kMax, kMax}, kMax, 0, true},
        {{0, kMax, 0}, 0, kMax, false},
        {{kMin, kMax, 0}, kMin, kMax, false},
        {{kMax - 10, kMax, 20}, kMax, 0, true},
        {{0, kMin, 0}, 0, 0, true},
        {{kMin, 0, kMin}, kMin, kMax, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.segment.start << ".." << c.segment.end << " +" << c.segment.received);
        EXPECT_EQ(c.segment.next(), c.next);
        EXPECT_EQ(c.segment.remaining(), c.remaining);
        EXPECT_EQ(c.segment.done(), c.done);
    }
    // The open end lies far below the 64-bit limit, so the length of an open range, openEnd + 1,
    // can still be computed without overflow.
    EXPECT_EQ(Segment::openEnd, (int64_t(1) << 61) - 1);
}

TEST(DownloadItem, NewItemStartsQueuedWithItsCategoryFromTheName) {
    // Taken before the item is made, so that its creation time can be bracketed between two
    // readings of the clock.
    const Date before = Date::now();
    DownloadItem item(Uuid::make(), url("https://example.com/a.zip"), "a.zip", "/tmp/x", {});
    EXPECT_EQ(item.state, DownloadState::queued);
    EXPECT_TRUE(item.segments.empty());
    EXPECT_EQ(item.downloadedBytes(), 0);
    EXPECT_FALSE(item.progress());
    EXPECT_FALSE(item.totalBytes);
    EXPECT_FALSE(item.acceptsRanges);
    EXPECT_FALSE(item.sourcePage);
    EXPECT_FALSE(item.completedAt);
    // No category is passed in; the ".zip" of the name decides it.
    EXPECT_EQ(item.category, FileCategory::archive);
    EXPECT_GE(item.createdAt, before);
    EXPECT_LE(item.createdAt, Date::now());
}

TEST(DownloadItem, FilesLiveInTheFolderAndThePartialFileIsHiddenBesideIt) {
    DownloadItem item(Uuid::make(), url("https://example.com/v"), "video.mp4", "/Users/x/Downloads",
                      {});
    EXPECT_EQ(item.destinationURL(), "/Users/x/Downloads/video.mp4");
    // The partial file is the full name, extension included, with a dot in front and ".kesto"
    // behind, in the same folder as the finished file.
    EXPECT_EQ(item.partPath(), "/Users/x/Downloads/.video.mp4.kesto");
}

// Every place that meets a file on disk tells a partial file by its name
// alone, so the name must read back to exactly the item's name and nothing
// else may pass for one.
TEST(DownloadItem, APartialFileNameReadsBackToTheFinishedName) {
    // Each finished name and its partial file's name, both ways.
    const std::pair<std::string, std::string_view> named[] = {
        {"video.mp4", ".video.mp4.kesto"},
        {"a", ".a.kesto"},
        {".hidden", "..hidden.kesto"},
        {"x.kesto", ".x.kesto.kesto"},
        {"file (2).bin", ".file (2).bin.kesto"}};
    // Just one dot and one suffix are taken off, so "..hidden.kesto" reads back to ".hidden" and
    // ".x.kesto.kesto" to "x.kesto".
    for (const auto& [name, part] : named) {
        EXPECT_EQ(DownloadItem::partPath("/d", name), std::filesystem::path("/d") / part);
        EXPECT_EQ(DownloadItem::nameOfPart(part), name) << part;
    }
    // "..kesto" would stand for an empty name, and in ".kesto" one dot would have to serve as both
    // prefix and suffix. The suffix must match by case and end the name.
    for (const std::string_view other : {"..kesto", ".kesto", "video.mp4.kesto", ".video.mp4",
                                         ".video.mp4.KESTO", ".video.mp4.kesto.part", ""}) {
        EXPECT_EQ(DownloadItem::nameOfPart(other), std::nullopt) << other;
    }
}

TEST(DownloadItem, ProgressIsCappedAndKnowsCompletedItemsOfUnknownSize) {
    // One row gives the stored fields that progress depends on and the fraction expected, where no
    // value means that progress is unknown.
    struct Case {
        std::optional<int64_t> total;
        DownloadState state;
        std::vector<Segment> segments;
        std::optional<double> progress;
    };
    // With 50 of 200 bytes the fraction is 50 / 200 = 0.25. A total that is missing, zero or
    // negative cannot be divided by, so such an item has no progress unless it is completed, which
    // counts as 1.0.
    const Case cases[] = {
        {std::nullopt, DownloadState::downloading, {{0, Segment::openEnd, 10}}, std::nullopt},
        {std::nullopt, DownloadState::completed, {{0, Segment::openEnd, 10}}, 1.0},
        {0, DownloadState::completed, {}, 1.0},
        {0, DownloadState::paused, {}, std::nullopt},
        {-5, DownloadState::failed, {}, std::nullopt},
        {200, DownloadState::downloading, {{0, 99, 50}, {100, 199, 0}}, 0.25},
        {100, DownloadState::downloading, {{0, 99, 150}}, 1.0},
        // Damaged counts: a sum past the 64-bit limit stays at the limit.
        {100, DownloadState::paused, {{0, 99, kMax}, {0, 99, kMax}}, 1.0},
        {100, DownloadState::paused, {{0, 99, kMin}, {0, 99, kMin}}, 0.0},
    };
    for (const auto& c : cases) {
        DownloadItem item;
        item.totalBytes = c.total;
        item.state = c.state;
        item.segments = c.segments;
        EXPECT_EQ(item.progress(), c.progress) << item.state.rawValue();
    }
    DownloadItem damaged;
    damaged.segments = {{0, 1, kMax}, {0, 1, kMax}, {0, 1, 5}};
    EXPECT_EQ(damaged.downloadedBytes(), kMax);
    // The sum stops at the lower limit too and is not raised to zero here; the floor of 0.0
    // belongs to progress().
    damaged.segments = {{0, 1, kMin}, {0, 1, -1}};
    EXPECT_EQ(damaged.downloadedBytes(), kMin);
}

TEST(DownloadItemJson, WritesEveryFieldInItsStoredForm) {
    // The id is given in small letters and expected in capitals below, so the stored form does not
    // depend on how an id was spelled when parsed.
    DownloadItem item(*Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
                      url("https://example.com/a b.zip"), "a.zip", "/home/u/Tải về", {});
    item.createdAt = Date{100.5};
    item.segments = {{0, 9, 3}};
    // The whole text is compared, which fixes the order of the keys as well as their values.
    // Absent optional fields leave no key at all, and the folder is a percent-encoded file URL
    // with a slash at its end.
    EXPECT_EQ(encode(item),
              "{\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\","
              "\"url\":\"https://example.com/a%20b.zip\",\"fileName\":\"a.zip\","
              "\"directory\":\"file:///home/u/T%E1%BA%A3i%20v%E1%BB%81/\","
              "\"acceptsRanges\":false,\"segments\":[{\"start\":0,\"end\":9,\"received\":3}],"
              "\"state\":\"queued\",\"networkFailure\":false,\"headers\":{},"
              "\"createdAt\":100.5,\"category\":\"archive\"}");

    const Json full = test::storedObject(fullItem());
    // The 18 keys are the 11 required and 7 optional ones that the strict decoding test lists. A
    // new stored field changes this number.
    EXPECT_EQ(full.size(), 18u);
    EXPECT_EQ(full["completedAt"], 787654399.5);
    EXPECT_EQ(full["sourcePage"], "https://example.com/page");
    EXPECT_EQ(full["state"], "failed");
}

TEST(DownloadItemJson, RoundTripIsEqualAndByteStable) {
    DownloadItem minimal(Uuid::make(), url("http://127.0.0.1:8080/x"), "x", "/", {});
    DownloadItem unusual = fullItem();
    // A stored name holds no "/"; the escapes of JSON text are tried in a
    // header value instead.
    unusual.fileName = "tên tệp 🎬 \"q\" \\ end";
    // The folder's name holds characters that mean something in a URL. The "%20" is literal text
    // here and must not come back as a space, nor may "#" or "?" cut the path short.
    unusual.directory = "/tmp/a%20b/#?;=";
    // A tiny negative date and a huge one make the number writer use enough digits, and exponents
    // where needed, to give back the same double.
    unusual.createdAt = Date{-1.0e-7};
    unusual.completedAt = Date{1e300};
    unusual.headers = {{"X-Empty", ""}, {"X-Ünïcode", "giá trị"}, {"X-Escapes", "\"q\" \\ / end"}};
    // The range below has an open end, which tiles a file of unknown size; with the total of 3000
    // kept, decoding would drop it.
    unusual.totalBytes.reset();
    // From byte 0 to openEnd inclusive there are openEnd + 1 bytes, so this is the largest
    // received count the range can hold and still be kept.
    unusual.segments = {{0, Segment::openEnd, Segment::openEnd + 1}};
    for (const auto& item : {minimal, fullItem(), unusual}) {
        const std::string first = encode(item);
        ASSERT_TRUE(parseJson(first)) << first;
        auto decoded = test::decodeStoredItem(first);
        ASSERT_TRUE(decoded) << first;
        EXPECT_EQ(*decoded, item) << first;
        // Encoding the decoded item again must give the same bytes; equality of the items alone
        // would miss a change in key order or number format.
        EXPECT_EQ(encode(*decoded), first);
    }
}

TEST(DownloadItemJson, InvalidUtf8IsReplacedSoTheTextStillParses) {
    DownloadItem item = fullItem();
    item.fileName = "bad\xff\xfe name\xe1\xba";
    const std::string text = encode(item);
    ASSERT_TRUE(parseJson(text));
    auto decoded = test::decodeStoredItem(text);
    ASSERT_TRUE(decoded);
    // Each bad byte gets its own replacement character: two for the stray bytes, and two for the
    // cut-off sequence at the end, which is not merged into one.
    EXPECT_EQ(decoded->fileName, "bad\xEF\xBF\xBD\xEF\xBF\xBD name\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DownloadItemJson, DecodingIsStrictAboutRequiredKeysTypesAndRawValues) {
    const Json base = test::storedObject(fullItem());
    // If the untouched object did not decode, each refusal expected below would pass without
    // testing anything.
    ASSERT_TRUE(test::decodeStoredObject(base));

    const char* required[] = {"id",       "url",   "fileName",       "directory", "acceptsRanges",
                              "segments", "state", "networkFailure", "headers",   "createdAt",
                              "category"};
    // For a required key, null counts the same as a missing key: the item is refused and gets no
    // default.
    for (const char* key : required) {
        Json missing = base;
        missing.erase(key);
        EXPECT_FALSE(test::decodeStoredObject(missing)) << "missing " << key;
        Json null = base;
        null[key] = nullptr;
        EXPECT_FALSE(test::decodeStoredObject(null)) << "null " << key;
    }

    const char* optional[] = {"totalBytes", "errorMessage", "sourcePage",    "completedAt",
                              "etag",       "mime",         "speedLimitKBps"};
    for (const char* key : optional) {
        Json missing = base;
        missing.erase(key);
        Json null = base;
        null[key] = nullptr;
        // An optional key that is null reads as absent, and writing the item again leaves the key
        // out instead of storing null.
        for (const Json& object : {missing, null}) {
            auto item = test::decodeStoredObject(object);
            ASSERT_TRUE(item) << key;
            EXPECT_FALSE(test::storedObject(*item).contains(key)) << key;
        }
    }

    // One damaged value per case; every one fails the whole item.
    const std::pair<const char*, Json> wrong[] = {
        {"id", 5},
        {"id", "not-a-uuid"},
        {"url", "no scheme here"},
        {"url", Json::array()},
        {"fileName", 1},
        {"directory", "relative/folder"},
        {"directory", "https://example.com/"},
        {"directory", true},
        {"totalBytes", "3000"},
        {"totalBytes", 1.5},
        {"totalBytes", 18446744073709551615ull},
        {"acceptsRanges", 1},
        {"acceptsRanges", "true"},
        {"segments", Json::object()},
        {"segments", Json::parse(R"([{"start":0,"end":9}])")},
        {"segments", Json::parse(R"([{"start":0,"end":9,"received":"1"}])")},
        {"segments", Json::parse(R"([5])")},
        {"state", "running"},
        {"state", "Queued"},
        {"state", 0},
        {"errorMessage", 404},
        {"networkFailure", 0},
        {"headers", Json::array()},
        {"headers", Json::parse(R"({"A":1})")},
        {"sourcePage", "::"},
        {"sourcePage", 7},
        {"createdAt", "2024-01-01"},
        {"completedAt", false},
        {"etag", 1},
        {"mime", Json::object()},
        {"category", "movies"},
        {"category", 1},
        {"speedLimitKBps", "fast"},
    };
    // Each case changes one value in a fresh copy of the good object, so a refusal can only come
    // from that value. Types are not converted: 1 is no boolean, "3000" no number, and 1.5 or 2^64
    // - 1 does not fit a signed 64-bit count.
    for (const auto& [key, value] : wrong) {
        Json object = base;
        object[key] = value;
        EXPECT_FALSE(test::decodeStoredObject(object)) << key << " = " << value.dump();
    }

    // A stored name never leads out of the item's folder nor reaches a
    // terminal; one that would does not cost the item its place in the list:
    // it is kept under the name the cleaning rule makes of it.
    const std::string notPlain[] = {"../../x",
                                    "a/b.bin",
                                    "..",
                                    "",
                                    std::string("a\0b.bin", 7),
                                    "a\x01.bin",
                                    "a\nb.bin",
                                    std::string(300, 'n') + ".bin"};
    // The name with a NUL inside is built with its length of 7, since a plain literal would end at
    // the NUL and become just "a".
    for (const std::string& name : notPlain) {
        Json object = base;
        object["fileName"] = name;
        const auto kept = test::decodeStoredObject(object);
        ASSERT_TRUE(kept) << Json(name).dump();
        EXPECT_EQ(kept->fileName, FileNames::sanitize(name));
        EXPECT_TRUE(FileNames::isPlain(kept->fileName));
        EXPECT_EQ(kept->url, fullItem().url);
    }

    Json extra = base;
    extra["somethingNew"] = Json::array({1, 2});
    extra["state"] = "downloading";
    // A number written 5.0 is whole and is accepted as 5, unlike the 1.5 above. The range covers
    // 0..2999 to match the total of 3000, so it is not dropped for another reason.
    extra["segments"] = Json::parse(R"([{"start":0,"end":2999,"received":5.0}])");
    auto item = test::decodeStoredObject(extra);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->state, DownloadState::downloading);
    EXPECT_EQ(item->segments, (std::vector<Segment>{{0, 2999, 5}}));
    EXPECT_FALSE(test::decodeStoredObject(Json::array()));
}

// A record that names a key twice is well-formed JSON that parsers read
// differently (the first value, the last, or not at all). The store drops it,
// and a test that decodes an item goes the same way, so neither keeps one of
// the values.
TEST(DownloadItemJson, AKeyGivenTwiceDropsTheRecordAndOnlyIt) {
    const std::string good = encode(fullItem());
    // Inserts text in front of the first place where the given key stands, so the added key comes
    // before the original one. With no key given, it goes just before the closing brace and so
    // comes last.
    auto twice = [&](std::string_view before, std::string_view key) {
        std::string text = good;
        const size_t at = before.empty() ? text.size() - 1 : text.find(before);
        EXPECT_NE(at, std::string::npos) << before;
        // A failed EXPECT does not stop the test. The bound keeps insert from throwing when the
        // key was not found and the position is npos.
        text.insert(std::min(at, text.size()), key);
        return text;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"the same value again", twice("\"category\"", "\"category\":\"video\",")},
        {"another value", twice("\"state\"", "\"state\":\"completed\",")},
        {"null, then a value", twice("\"mime\"", "\"mime\":null,")},
        {"an unknown key's neighbour", twice("", ",\"x\":1,\"etag\":\"other\"")},
        {"a key of a range", twice("\"received\":1000", "\"received\":5,")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // The text parses as JSON, so the refusal that follows comes from decoding the item and
        // not from broken syntax.
        ASSERT_TRUE(parseJson(text)) << text;
        EXPECT_FALSE(test::decodeStoredItem(text));
        // The damaged record stands between two good ones, which shows that reading goes on
        // correctly after it.
        const auto list = ItemStore::decode("[" + good + "," + text + "," + good + "]");
        ASSERT_TRUE(list);
        EXPECT_EQ(list->items, (std::vector<DownloadItem>{fullItem(), fullItem()}));
        EXPECT_EQ(list->badEntries, 1u);
    }
}

// Headers are kept as a map of them would be: by name in byte order, each
// name once, the last of a repeated one standing. A list written by another
// hand reads so, is written back so, and only a list in that order already
// keeps its own bytes.
TEST(DownloadItemJson, StoredHeadersReadInNameOrderWithTheLastOfARepeatedName) {
    DownloadItem bare = fullItem();
    bare.headers = {};
    // The text of an item with no headers serves as a template: each case replaces the empty
    // object with its own, so nothing else differs between the texts.
    const std::string empty = encode(bare);
    const std::string slot = "\"headers\":{}";
    ASSERT_NE(empty.find(slot), std::string::npos);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // One row holds the headers as another writer might store them, the fields expected after
    // reading, and the text expected from the next save.
    const struct {
        const char* name;
        std::string stored;
        Fields read;
        std::string written;
    } cases[] = {
        {"none", "{}", {}, "{}"},
        {"in order",
         R"({"Cookie":"c=1","Referer":"r"})",
         {{"Cookie", "c=1"}, {"Referer", "r"}},
         R"({"Cookie":"c=1","Referer":"r"})"},
        {"out of order",
         R"({"Referer":"r","Cookie":"c=1","Accept":"*/*"})",
         {{"Accept", "*/*"}, {"Cookie", "c=1"}, {"Referer", "r"}},
         R"({"Accept":"*/*","Cookie":"c=1","Referer":"r"})"},
        {"a name twice",
         R"({"A":"1","B":"2","A":"3"})",
         {{"A", "3"}, {"B", "2"}},
         R"({"A":"3","B":"2"})"},
        {"a name three times, in order",
         R"({"A":"1","A":"2","A":"3"})",
         {{"A", "3"}},
         R"({"A":"3"})"},
        // Byte order: capitals before small letters, a letter beyond ASCII
        // after both.
        {"byte order",
         R"({"x-b":"1","X-Ü":"2","X-Z":"3"})",
         {{"X-Z", "3"}, {"X-Ü", "2"}, {"x-b", "1"}},
         R"({"X-Z":"3","X-Ü":"2","x-b":"1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = empty;
        text.replace(text.find(slot), slot.size(), "\"headers\":" + c.stored);
        const auto item = test::decodeStoredItem(text);
        ASSERT_TRUE(item) << text;
        EXPECT_EQ(Fields(item->headers.begin(), item->headers.end()), c.read);
        const ItemHeaders::Map asMap(c.read.begin(), c.read.end());
        EXPECT_EQ(ItemHeaders::Map(item->headers), asMap);
        EXPECT_EQ(item->headers, ItemHeaders(asMap));
        for (const auto& [name, value] : c.read) {
            EXPECT_TRUE(item->headers.contains(name)) << name;
            EXPECT_EQ(item->headers.at(name), value);
        }
        EXPECT_FALSE(item->headers.contains("Missing"));
        EXPECT_THROW((void)item->headers.at("Missing"), std::out_of_range);

        std::string written = empty;
        written.replace(written.find(slot), slot.size(), "\"headers\":" + c.written);
        EXPECT_EQ(encode(*item), written);
        // Read from a list, the entry keeps the file's bytes only when they
        // are what a save writes.
        const std::string list = "[" + text + "]";
        // The decoder gets the text together with its shared owner, because entries that keep
        // their bytes need the list's string to stay alive.
        auto owner = std::make_shared<const std::string>(list);
        const auto decoded = ItemStore::decode(*owner, owner);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->texts.size(), 1u);
        EXPECT_EQ(decoded->texts[0].text(), written);
        // An entry already in saved form counts 0. A list with "A" stored twice differs from what
        // a save writes and counts 1.
        EXPECT_EQ(decoded->reencoded, text == written ? 0u : 1u);
    }

    // Set by the program, a name keeps its place in the order.
    ItemHeaders set = {{"B", "2"}};
    set.insert_or_assign("C", "3");
    set.insert_or_assign("A", "1");
    set.insert_or_assign("B", "two");
    EXPECT_EQ(Fields(set.begin(), set.end()), (Fields{{"A", "1"}, {"B", "two"}, {"C", "3"}}));
}

// Items of one folder share it once read; each item still gets its own
// folder, whatever its neighbours held, and a folder that does not read
// drops its item however often it repeats.
TEST(DownloadItemJson, EachItemOfAListKeepsItsOwnFolder) {
    const auto inFolder = [](const char* folder) {
        DownloadItem item = fullItem();
        item.id = Uuid::make();
        item.directory = folder;
        return encode(item);
    };
    std::string unreadable = inFolder("/a");
    // The quotes are part of the search text, so the whole JSON value is replaced and the record
    // stays well-formed.
    const std::string url = "\"file:///a/\"";
    ASSERT_NE(unreadable.find(url), std::string::npos);
    unreadable.replace(unreadable.find(url), url.size(), "\"relative/folder\"");
    // The two unreadable folders stand next to each other between good ones, so a folder
    // remembered from a neighbour would show up either as a wrong path or as a wrong count of bad
    // entries.
    const std::vector<std::string> entries = {
        inFolder("/a"), inFolder("/a"),   inFolder("/b/c"), unreadable,
        unreadable,     inFolder("/b/c"), inFolder("/a"),   inFolder("/"),
    };
    const std::vector<std::filesystem::path> folders = {"/a", "/a", "/b/c", "/b/c", "/a", "/"};
    std::string list = "[";
    for (const auto& entry : entries)
        list += entry + ",";
    // Each entry was followed by a comma; the last comma becomes the closing bracket.
    list.back() = ']';
    const auto decoded = ItemStore::decode(list);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->badEntries, 2u);
    ASSERT_EQ(decoded->items.size(), folders.size());
    for (size_t i = 0; i < folders.size(); ++i) {
        EXPECT_EQ(decoded->items[i].directory, folders[i]) << i;
        EXPECT_EQ(decoded->items[i].destinationURL(), folders[i] / "video.mp4") << i;
    }
    // Folders compare as paths do, element by element, shared or not.
    const SharedPath doubled = std::filesystem::path("/a//b");
    EXPECT_EQ(doubled, SharedPath("/a/b"));
    EXPECT_EQ(doubled, std::filesystem::path("/a/b"));
    EXPECT_FALSE(doubled == SharedPath("/a/c"));
    EXPECT_EQ(SharedPath(), std::filesystem::path());
    EXPECT_TRUE(SharedPath().empty());
}

TEST(DownloadItemJson, RangesThatDoNotTileTheFileAreDroppedSoTheItemStartsOver) {
    // One row is checked twice: directly against segmentsHold, then through a save and a load of
    // an item holding the same ranges.
    struct Case {
        const char* name;
        std::optional<int64_t> total;
        std::vector<Segment> segments;
        bool hold;
    };
    // Order in the list does not matter, but the ranges must cover each byte once. Sums are not
    // enough: the reversed case has lengths 2000, -999 and 1999, which add up to 3000, and each
    // range starts right after the one before. An empty file is one range ending at -1.
    const Case cases[] = {
        {"in order", 3000, {{0, 999, 1000}, {1000, 1999, 12}, {2000, 2999, 0}}, true},
        {"split ranges stored out of order",
         3000,
         {{0, 1499, 10}, {2000, 2999, 0}, {1500, 1999, 3}},
         true},
        {"unknown size, open end", std::nullopt, {{0, Segment::openEnd, 77}}, true},
        {"empty file", 0, {{0, -1, 0}}, true},
        {"a hole", 2'000'000, {{0, 499'999, 500'000}, {1'000'000, 1'999'999, 0}}, false},
        {"an overlap", 3000, {{0, 1999, 0}, {1000, 2999, 0}}, false},
        {"not from byte 0", 3000, {{1, 2999, 0}}, false},
        {"short of the total", 3000, {{0, 1999, 0}}, false},
        {"past the total", 3000, {{0, 3999, 0}}, false},
        {"negative received", 3000, {{0, 2999, -1}}, false},
        {"received beyond its range", 3000, {{0, 999, 1001}, {1000, 2999, 0}}, false},
        {"a reversed range", 3000, {{0, 1999, 0}, {2000, 1000, 0}, {1001, 2999, 0}}, false},
        {"beyond any size", std::nullopt, {{0, kMax, 0}}, false},
        {"extreme values", std::nullopt, {{0, Segment::openEnd, kMax}, {kMin, kMin, kMin}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(segmentsHold(c.segments, c.total), c.hold);
        for (const DownloadState state : {DownloadState::paused, DownloadState::completed}) {
            DownloadItem item = fullItem();
            item.state = state;
            item.totalBytes = c.total;
            item.segments = c.segments;
            const auto decoded = test::decodeStoredObject(test::storedObject(item));
            ASSERT_TRUE(decoded);
            // A finished item keeps what it had; its ranges are never resumed.
            const bool kept = c.hold || state == DownloadState::completed;
            // Ranges that hold come back in their stored order, not sorted, and those that do not
            // are replaced by an empty list while the item itself stays.
            EXPECT_EQ(decoded->segments, kept ? c.segments : std::vector<Segment>{});
        }
    }
}

}  // namespace kesto
