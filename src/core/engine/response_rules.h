#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesto {

// The parts of a Content-Range value ("bytes 0-99/1000", "bytes */1000").
struct ContentRange {
    std::optional<int64_t> start;
    std::optional<int64_t> end;
    std::optional<int64_t> total;
    bool operator==(const ContentRange&) const = default;
};

// What the downloader knows about a server's answer once its final header
// block is complete.
struct ResponseHead {
    long status = 0;
    std::optional<std::string> etag;
    std::optional<std::string> contentRange;
    // The body size the server announced; -1 when it gave none. For an
    // encoded body it is the encoded size.
    int64_t contentLength = -1;
    // The Content-Encoding value, when the answer has one.
    std::optional<std::string> contentEncoding{};
};

// The state of the item and of the request the answer belongs to.
struct ResponseContext {
    bool acceptsRanges = false;
    std::optional<int64_t> totalBytes;
    std::optional<std::string> etag;
    // Bytes the item holds over all its segments.
    int64_t downloadedBytes = 0;
    size_t segmentCount = 0;
    // The first byte the request asked for (its segment's next byte).
    int64_t segmentNext = 0;
    // Live requests, this one included.
    int liveRequests = 0;
    // Unfitting partial answers seen before this one.
    int badRange = 0;
    // The request lets the transport decode the content coding.
    bool decoding = false;
    // The name the file is saved under.
    std::string fileName{};
};

// The verdict on one answer. Every verdict but `accept` ends the request
// before any byte of its body reaches the file.
enum class ResponseAction {
    accept,
    // Refused; the end of the request counts as a failed attempt.
    refuse,
    // The link expired while the item holds bytes: wait for a new link.
    linkExpired,
    // The link is refused or missing before any byte: the item fails.
    linkFailed,
    // The file on the server is another one: restart from zero.
    fileChanged,
    // Refused for good as a ranged answer: go on as one plain stream.
    restartWithoutRanges,
    // Too many connections: lower the server cap and retry the segment later.
    serverCap,
    // A content coding the request did not ask for, over a file that is not
    // that compressed form: start over as one decoded stream.
    decodeContent,
};

struct ResponseDecision {
    ResponseAction action = ResponseAction::refuse;
    // For `fileChanged`: the new total (absent when unknown) and tag.
    std::optional<int64_t> total;
    std::optional<std::string> etag;
    // For `accept`: the tag the item takes, when it changes.
    std::optional<std::string> storeEtag;
    // For `accept` of a plain stream: the size the item learns, when it learns one.
    std::optional<int64_t> learnedTotal;
    // The answer was an unfitting partial answer (counted by the caller).
    bool badRange = false;
    bool operator==(const ResponseDecision&) const = default;
};

class ResponseRules {
  public:
    // A header's count: ASCII digits alone, blanks around them allowed, and a
    // value that fits in a signed 64-bit integer. Every number read from a
    // header goes through here, so that no sign and no overflow becomes a size.
    static std::optional<int64_t> parseCount(std::string_view text);

    // Digits only for every number: a signed total such as "-1" would
    // otherwise cut the partial file down.
    static std::optional<ContentRange> parseContentRange(std::optional<std::string_view> value);

    // Tags differ only when both sides hold one and their texts, trimmed and
    // without a weak marker, are unequal.
    static bool etagsDiffer(std::optional<std::string_view> fresh,
                            std::optional<std::string_view> known);

    // Whether a Content-Encoding value names a coding at all ("identity",
    // "none" and an empty value do not).
    static bool isEncoded(std::optional<std::string_view> contentEncoding);

    // Whether the encoded bytes are the file itself: a gzip body saved as
    // ".gz"/".tgz", a br body saved as ".br", a zstd body saved as ".zst".
    // Browsers keep those as they are.
    static bool codingIsTheFile(std::string_view contentEncoding, std::string_view fileName);

    // Decides once per answer from its final header block.
    static ResponseDecision decide(const ResponseHead& head, const ResponseContext& context);
};

}  // namespace kesto
