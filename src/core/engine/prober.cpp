/*
 * Turns a caller's headers into the requests of a link probe and reads the answering header block
 * into a size, range support, a file name and a media type. The path runs from the list of header
 * sets to try, through the request headers built from one set, to the judgement of the answer, and
 * after a failure to the choice between retrying, moving to the next set and giving up. File names
 * from the server or the link pass through one filter that leaves a bare leaf name. Apart from the
 * user agent texts, built on first use and then shared, nothing is kept between calls, so the
 * caller must remember which attempt it is on and whether it has retried.
 */
#include "core/engine/prober.h"

#include <sys/utsname.h>

#include "core/engine/curl_header_list.h"
#include "core/engine/response_rules.h"
#include "core/model/file_names.h"
#include "core/model/localization.h"
#include "core/support/ascii.h"
#include "core/support/unicode.h"

namespace kesto {

std::string ProbeError::errorDescription() const {
    // Tested before the status, which is 0 for this kind and would otherwise fall through to the
    // default message.
    if (kind == Kind::notHTTP) {
        return L("Link không phải http/https");
    }
    switch (status) {
        case 401:
        case 403:
            return L("Máy chủ từ chối (%@) — link cần đăng nhập hoặc đã hết hạn", status);
        case 404:
        case 410:
            return L("Không tìm thấy tệp (link hỏng hoặc hết hạn)");
        default:
            return L("Máy chủ báo lỗi %@", status);
    }
}

namespace Prober {

const std::string& platform() {
    // Built once by the first caller; C++ makes that initialisation thread-safe, and the returned
    // reference stays valid until static objects are destroyed.
    static const std::string text = [] {
        utsname system{};
        if (::uname(&system) != 0) {
            return std::string("X11; Linux");
        }
        return std::string("X11; ") + system.sysname + " " + system.machine;
    }();
    return text;
}

const std::string& appUA() {
    static const std::string text = "Kesto/0.1 (" + platform() + ")";
    return text;
}

const std::array<std::string, 2>& fallbackUAs() {
    static const std::array<std::string, 2> texts = {
        "Wget/1.24.5",
        "Mozilla/5.0 (" + platform() +
            ") AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.0 Safari/605.1.15",
    };
    return texts;
}

namespace {

std::string latin1ToUtf8(std::string_view text) {
    std::u32string wide;
    // Latin-1 byte values equal their code points, so widening is the whole decoding: byte 0xE9
    // becomes U+00E9, written as C3 A9. The type must be unsigned, or on platforms with signed
    // char bytes from 0x80 up would widen to huge values.
    for (unsigned char c : text) {
        wide.push_back(c);
    }
    return unicode::toUtf8(wide);
}

bool isUnsafeCodePoint(char32_t c) {
    // Control characters, and the bidirectional overrides that can make
    // "report\u202Efdp.exe" look like a PDF.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Keeps only the last path segment and removes unsafe characters.
std::optional<std::string> safeLeafName(std::string_view raw) {
    std::u32string wide = unicode::toUtf32(raw);
    for (char32_t& c : wide) {
        // Backslashes count as folder separators too, so "C:\dir\a.txt" is cut to "a.txt" and not
        // kept whole.
        if (c == U'\\') {
            c = U'/';
        }
    }
    if (const auto slash = wide.rfind(U'/'); slash != std::u32string::npos) {
        wide.erase(0, slash + 1);
    }
    std::erase_if(wide, isUnsafeCodePoint);
    std::string name = unicode::trimWhitespace(unicode::toUtf8(wide));
    // Checked last because the removal and the trimming can create these names: a control
    // character between two dots leaves "..", which would point at the parent folder.
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    return name;
}

// The name is stored in lower case, so callers compare with lower-case literals; the value is
// stored without its quotes and escapes.
struct Parameter {
    std::string name;
    std::string value;
};

// Splits "attachment; filename=\"a;b.txt\"; x=y" into its parameters,
// honouring quoted strings and their backslash escapes. Some servers leave
// out the disposition type ("filename=a.txt; charset=x"): a first element
// that is itself a parameter is read as one.
std::vector<Parameter> dispositionParameters(std::string_view value) {
    std::vector<Parameter> parameters;
    const size_t firstEnd = value.find(';');
    // Only the text before the first ';' decides. "attachment; filename=a.txt" has no '=' there,
    // so parsing starts after the ';', while "filename=a.txt; charset=x" is parsed from 0.
    const bool typeGiven = value.substr(0, firstEnd).find('=') == std::string_view::npos;
    // `i` is where the next parameter starts; npos when none is left.
    size_t i = typeGiven ? (firstEnd == std::string_view::npos ? firstEnd : firstEnd + 1) : 0;
    while (i != std::string_view::npos && i < value.size()) {
        const size_t equals = value.find('=', i);
        const size_t nextSemicolon = value.find(';', i);
        // An element without its own '=' is skipped. In "attachment; inline; filename=a.txt" the
        // next '=' lies beyond the ';' after "inline", and taking it would give a parameter named
        // "inline; filename".
        if (equals == std::string_view::npos ||
            (nextSemicolon != std::string_view::npos && nextSemicolon < equals)) {
            i = nextSemicolon == std::string_view::npos ? nextSemicolon : nextSemicolon + 1;
            continue;
        }
        Parameter parameter;
        parameter.name = unicode::lowercased(ascii::trimBlanks(value.substr(i, equals - i)));
        size_t j = equals + 1;
        while (j < value.size() && ascii::isBlank(value[j])) {
            ++j;
        }
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                // The character after a backslash is taken literally, so an escaped quote does not
                // end the value. A backslash that ends the input is kept as it is.
                if (value[j] == '\\' && j + 1 < value.size()) {
                    ++j;
                }
                parameter.value.push_back(value[j]);
                ++j;
            }
            // The search starts at the closing quote, so a ';' inside the quotes does not split
            // the value, and anything between the quote and the next ';' is dropped. Without a
            // closing quote the value runs to the end of the input and parsing stops.
            i = value.find(';', j);
        } else {
            const size_t end = value.find(';', j);
            parameter.value = std::string(
                ascii::trimBlanks(value.substr(j, end == std::string_view::npos ? end : end - j)));
            i = end;
        }
        if (i != std::string_view::npos) {
            ++i;  // past ';'
        }
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

// RFC 5987: charset'language'percent-encoded-bytes.
std::optional<std::string> decodeExtendedValue(std::string_view value) {
    // For "UTF-8''na%C3%AFve.txt" the quotes are at 5 and 6: the charset is "utf-8", the language
    // is empty and ignored, and the rest decodes to "naïve.txt".
    const size_t first = value.find('\'');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t second = value.find('\'', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string charset = unicode::lowercased(value.substr(0, first));
    const std::string bytes = percentDecode(value.substr(second + 1));
    if (charset == "utf-8") {
        // Bytes that break the declared charset give no name, which lets the plain filename
        // parameter be used.
        return unicode::isValidUtf8(bytes) ? std::optional(bytes) : std::nullopt;
    }
    if (charset == "iso-8859-1") {
        return latin1ToUtf8(bytes);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> requestHeaders(const Headers& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : headers) {
        if (curl::isAllowedRequestHeader(name, value)) {
            out.emplace_back(name, value);
        }
    }
    // Asks for the first byte only: a partial answer then names the full size, as in "bytes
    // 0-0/1234". Asking for identity keeps that size the file's own and not that of a compressed
    // body.
    out.emplace_back("Range", "bytes=0-0");
    out.emplace_back("Accept-Encoding", "identity");
    return out;
}

std::optional<std::string> contentDispositionFilename(std::string_view value) {
    std::optional<std::string> plain;
    std::optional<std::string> extended;
    for (const Parameter& parameter : dispositionParameters(value)) {
        // The first filename* that yields a usable name wins; one that fails to decode leaves the
        // place open for a later one.
        if (parameter.name == "filename*" && !extended) {
            if (auto decoded = decodeExtendedValue(parameter.value)) {
                extended = safeLeafName(*decoded);
            }
        } else if (parameter.name == "filename" && !plain) {
            // Servers send raw UTF-8 here, older ones Latin-1.
            plain =
                safeLeafName(unicode::isValidUtf8(parameter.value) ? parameter.value
                                                                   : latin1ToUtf8(parameter.value));
        }
    }
    return extended ? extended : plain;
}

std::expected<ProbeResult, ProbeError> interpret(const ResponseHead& head) {
    ProbeResult result;
    const int status = head.status;
    bool emptyFile = false;
    if (status == 416) {
        emptyFile = !head.contentRange || ascii::trimBlanks(*head.contentRange) == "bytes */0";
    }
    if (!emptyFile) {
        if (status < 200 || status > 299) {
            return std::unexpected(ProbeError::http(status));
        }
        std::optional<int64_t> total;
        if (status == 206 && head.contentRange) {
            const size_t slash = head.contentRange->rfind('/');
            if (slash != std::string::npos) {
                total = ResponseRules::parseCount(
                    std::string_view(*head.contentRange).substr(slash + 1));
            }
        }
        if (total) {
            result.totalBytes = total;
            result.acceptsRanges = true;
        } else if (status != 206) {
            // The server ignored the range; its length is the file's.
            const auto length =
                head.contentLength ? ResponseRules::parseCount(*head.contentLength) : std::nullopt;
            // A length of 0 is left as unknown.
            if (length && *length >= 1) {
                result.totalBytes = length;
            }
        }
        // A 206 without a readable total leaves the size unknown: its length
        // is the one-byte part's, and taking it would finish a chunked
        // download as a one-byte file.
    }

    const Url finalURL = head.finalURL.value_or(head.requestedURL);
    std::optional<std::string> suggestion;
    if (head.contentDisposition) {
        suggestion = contentDispositionFilename(*head.contentDisposition);
    }
    // The name comes from the server's header, else from the address after redirects, else from
    // the requested one. If none gives a usable leaf, sanitize receives an empty string.
    if (!suggestion) {
        suggestion = safeLeafName(finalURL.lastPathComponent());
    }
    if (!suggestion) {
        suggestion = safeLeafName(head.requestedURL.lastPathComponent());
    }
    result.suggestedName = FileNames::sanitize(suggestion.value_or(""));
    // Runs after the size and the name are set, since it needs the finished name and may withdraw
    // what the status rules granted.
    if (ResponseRules::isEncoded(head.contentEncoding) &&
        !ResponseRules::codingIsTheFile(*head.contentEncoding, result.suggestedName)) {
        result.acceptsRanges = false;
        result.totalBytes.reset();
    }
    result.etag = head.etag;
    if (head.contentType) {
        const std::string_view type = std::string_view(*head.contentType);
        // "Text/HTML; charset=utf-8" becomes "text/html"; without a ';' the whole value is used.
        const std::string mime =
            unicode::lowercased(ascii::trimBlanks(type.substr(0, type.find(';'))));
        if (!mime.empty()) {
            result.mime = mime;
        }
    }
    result.finalURL = finalURL;
    return result;
}

std::vector<Headers> attempts(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        // The map's keys are case-sensitive, so a lookup of "User-Agent" would miss "user-agent".
        // Past this loop no spelling of it is present, and the assignments below add the header
        // without overwriting the caller's.
        if (unicode::lowercased(name) == "user-agent") {
            return {headers};
        }
    }
    std::vector<Headers> list;
    Headers first = headers;
    first["User-Agent"] = appUA();
    list.push_back(std::move(first));
    for (const std::string& agent : fallbackUAs()) {
        Headers next = headers;
        next["User-Agent"] = agent;
        list.push_back(std::move(next));
    }
    return list;
}

NextStep afterFailure(const ProbeFailure& failure, bool retriedAlready, bool attemptsLeft) {
    if (const auto* probe = std::get_if<ProbeError>(&failure)) {
        // A refusal is never repeated with the same headers: it moves straight to the next set,
        // and any other HTTP status fails at once.
        const bool refused =
            probe->kind == ProbeError::Kind::http && (probe->status == 403 || probe->status == 429);
        return refused && attemptsLeft ? NextStep::nextAttempt : NextStep::fail;
    }
    const auto& error = std::get<TransferError>(failure);
    const bool transient =
        error.is(UrlError::networkConnectionLost) || error.is(UrlError::timedOut) ||
        error.is(UrlError::cannotConnectToHost) || error.is(UrlError::secureConnectionFailed);
    if (!transient) {
        return NextStep::fail;
    }
    // With attempts left, a first timeout repeats the same request after a delay and a second one
    // moves on; on the last attempt the second one fails.
    if (!retriedAlready) {
        return NextStep::retrySameAfterDelay;
    }
    return attemptsLeft ? NextStep::nextAttempt : NextStep::fail;
}

}  // namespace Prober

}  // namespace kesto
