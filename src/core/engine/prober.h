#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/transfer_error.h"
#include "core/support/url.h"

namespace kesto {

// What a probe learnt about a link without downloading it.
struct ProbeResult {
    std::optional<int64_t> totalBytes;
    // The one-byte range was answered with a partial response whose total
    // could be read.
    bool acceptsRanges = false;
    // Already sanitised.
    std::string suggestedName;
    // Exactly as sent, quotes and weak prefix included.
    std::optional<std::string> etag;
    // The media type of Content-Type without parameters, lower case.
    std::optional<std::string> mime;
    // After redirects.
    Url finalURL;

    bool operator==(const ProbeResult&) const = default;
};

// A probe that got an answer it cannot use.
struct ProbeError {
    enum class Kind { http, notHTTP };
    Kind kind = Kind::notHTTP;
    int status = 0;  // for http

    static ProbeError http(int status) { return {Kind::http, status}; }
    static ProbeError notHTTP() { return {Kind::notHTTP, 0}; }

    // The user message.
    std::string errorDescription() const;
    // The same message as a transfer error, for describeError.
    TransferError asTransferError() const { return TransferError::probe(errorDescription()); }

    bool operator==(const ProbeError&) const = default;
};

// A single probe fails with a probe error or with the transfer's own error.
using ProbeFailure = std::variant<ProbeError, TransferError>;

// The rules of probing, as pure functions; ProbeSession does the network part.
namespace Prober {

using Headers = std::map<std::string, std::string>;

// The system the program runs on as user agents name it, from uname:
// "X11; Linux x86_64". Download pages pick the build they offer by it.
const std::string& platform();
// Kesto's own User-Agent, also sent by downloads and the site grabber when
// the link's headers name none.
const std::string& appUA();
// Tried in order after appUA when a server refuses with 403 or 429: a plain
// downloader's, then a browser's on this system.
const std::array<std::string, 2>& fallbackUAs();

// The final header block of an answer, as the transport saw it.
struct ResponseHead {
    int status = 0;
    Url requestedURL;
    // After redirects; absent when the transport named none.
    std::optional<Url> finalURL;
    std::optional<std::string> contentRange;
    std::optional<std::string> contentLength;
    std::optional<std::string> contentType;
    std::optional<std::string> contentDisposition;
    std::optional<std::string> etag;
    std::optional<std::string> contentEncoding{};
};

// The request headers of a probe, in the order they are set: the caller's
// (those that may be sent, see curl::isAllowedRequestHeader), then Range and
// Accept-Encoding, which replace any the caller gave.
std::vector<std::pair<std::string, std::string>> requestHeaders(const Headers& headers);

// Accepts or refuses the answer to the one-byte range request. A content
// coding that is not the file's own form (see ResponseRules::codingIsTheFile)
// leaves neither ranges nor a size: both would be the encoded body's.
std::expected<ProbeResult, ProbeError> interpret(const ResponseHead& head);

// The file name a Content-Disposition value offers: filename* (RFC 5987,
// UTF-8 or ISO-8859-1) before filename (RFC 6266). Folder parts and control
// characters are removed so that the name can only ever name a file in the
// download folder; absent when nothing is left.
std::optional<std::string> contentDispositionFilename(std::string_view value);

// The header dictionaries probeRobust tries, in order: the caller's alone
// when they name a User-Agent (in any letter case), else the caller's plus
// each of appUA and the two fallbacks.
std::vector<Headers> attempts(const Headers& headers);

// What probeRobust does after a failed probe of one attempt.
enum class NextStep {
    retrySameAfterDelay,  // a transient network error, first time
    nextAttempt,          // 403 or 429, or a transient error retried already
    fail,                 // anything else, or no attempt left
};
NextStep afterFailure(const ProbeFailure& failure, bool retriedAlready, bool attemptsLeft);

}  // namespace Prober

}  // namespace kesto
