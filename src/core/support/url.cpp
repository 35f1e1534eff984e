#include "core/support/url.h"
#include "core/support/ascii.h"
#include "core/support/file_extension.h"
#include "core/support/hex.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <memory>
#include <utility>

namespace kesto {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// Encodes what URL parsers refuse but people paste: spaces, controls and
// bytes outside ASCII. A literal '%' is left alone (it is usually an escape).
std::string encodeLoose(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}') {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// A link is read without the control characters and spaces around it, as a
// browser reads one: wider than ascii::isSpace, as a NUL or an ESC pasted at
// an end is no part of the link either.
constexpr bool isControlOrSpace(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

std::optional<std::string> getPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

std::optional<Url> Url::fromCurl(void* handle) {
    auto* u = static_cast<CURLU*>(handle);
    Url url;
    auto text = getPart(u, CURLUPART_URL);
    auto scheme = getPart(u, CURLUPART_SCHEME);
    auto host = getPart(u, CURLUPART_HOST);
    if (!text || !scheme || !host || host->empty()) {
        return std::nullopt;
    }
    url.m_text = *text;
    auto parts = std::make_unique<Parts>();
    parts->scheme = ascii::lowered(*scheme);
    parts->host = *host;
    parts->path = getPart(u, CURLUPART_PATH).value_or("/");
    if (parts->path.empty())
        parts->path = "/";
    if (auto port = getPart(u, CURLUPART_PORT)) {
        parts->port = std::stoi(*port);
    }
    parts->query = getPart(u, CURLUPART_QUERY);
    parts->fragment = getPart(u, CURLUPART_FRAGMENT);
    parts->user = getPart(u, CURLUPART_USER).value_or("");
    parts->password = getPart(u, CURLUPART_PASSWORD).value_or("");
    url.m_parts = std::move(parts);
    return url;
}

Url::Url(const Url& other)
    : m_text(other.m_text),
      m_schemeEnd(other.m_schemeEnd),
      m_hostEnd(other.m_hostEnd),
      m_pathEnd(other.m_pathEnd),
      m_queryEnd(other.m_queryEnd),
      m_parts(other.m_parts ? std::make_unique<Parts>(*other.m_parts) : nullptr) {}

Url::Url(Url&& other) noexcept
    : m_text(std::exchange(other.m_text, std::string())),
      m_schemeEnd(std::exchange(other.m_schemeEnd, 0)),
      m_hostEnd(std::exchange(other.m_hostEnd, 0)),
      m_pathEnd(std::exchange(other.m_pathEnd, 0)),
      m_queryEnd(std::exchange(other.m_queryEnd, 0)),
      m_parts(std::move(other.m_parts)) {}

Url& Url::operator=(Url&& other) noexcept {
    if (this != &other) {
        m_text = std::exchange(other.m_text, std::string());
        m_schemeEnd = std::exchange(other.m_schemeEnd, 0);
        m_hostEnd = std::exchange(other.m_hostEnd, 0);
        m_pathEnd = std::exchange(other.m_pathEnd, 0);
        m_queryEnd = std::exchange(other.m_queryEnd, 0);
        m_parts = std::move(other.m_parts);
    }
    return *this;
}

Url& Url::operator=(const Url& other) {
    if (this != &other) {
        Url copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::string_view Url::scheme() const {
    return m_parts ? std::string_view(m_parts->scheme) : slice(0, m_schemeEnd);
}

std::string_view Url::host() const {
    if (m_parts)
        return m_parts->host;
    // A URL made empty has no "://" to pass.
    return m_hostEnd == 0 ? std::string_view() : slice(m_schemeEnd + 3, m_hostEnd);
}

std::string_view Url::path() const {
    return m_parts ? std::string_view(m_parts->path) : slice(m_hostEnd, m_pathEnd);
}

std::optional<std::string_view> Url::query() const {
    if (m_parts)
        return m_parts->query;
    if (m_queryEnd <= m_pathEnd)
        return std::nullopt;
    return slice(m_pathEnd + 1, m_queryEnd);
}

std::optional<std::string_view> Url::fragment() const {
    if (m_parts)
        return m_parts->fragment;
    if (m_queryEnd >= m_text.size())
        return std::nullopt;
    return slice(m_queryEnd + 1, static_cast<uint32_t>(m_text.size()));
}

std::string_view Url::user() const {
    return m_parts ? std::string_view(m_parts->user) : std::string_view();
}

std::string_view Url::password() const {
    return m_parts ? std::string_view(m_parts->password) : std::string_view();
}

namespace {

bool isLowerAlpha(char c) {
    return c >= 'a' && c <= 'z';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isUpperHex(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'F');
}

// What a path, query or fragment may hold as written, '%' aside: RFC 3986's
// unreserved and sub-delimiter characters, ':', '@' and '/'. libcurl keeps
// these as they are.
constexpr auto kPlainPart = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-._~!$&'()*+,;=:@/"))
        table[c] = true;
    return table;
}();

// Whether `text` holds only plain characters and upper-case escapes, with
// '?' too when `question` (a query or fragment may hold it).
bool plainPart(std::string_view text, bool question) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isUpperHex(text[i + 1]) || !isUpperHex(text[i + 2]))
                return false;
            // An escaped dot may be read as a dot segment.
            if (text[i + 1] == '2' && text[i + 2] == 'E')
                return false;
            i += 2;
            continue;
        }
        if (!kPlainPart[static_cast<unsigned char>(c)] && !(question && c == '?'))
            return false;
    }
    return true;
}

// A host libcurl keeps as written: lower-case labels of letters, digits and
// '-', none empty, the last one beginning with a letter, so that it is never
// an IPv4 address in any of the forms libcurl rewrites ("127.1", "0x7f.1").
bool plainHost(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    size_t labelStart = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (i == labelStart)
                return false;  // an empty label, a leading or trailing dot
            labelStart = i + 1;
            continue;
        }
        const char c = host[i];
        if (!isLowerAlpha(c) && !isDigit(c) && c != '-')
            return false;
    }
    const size_t lastDot = host.rfind('.');
    const char lastStart = host[lastDot == std::string_view::npos ? 0 : lastDot + 1];
    return isLowerAlpha(lastStart);
}

// Whether the path holds a "." or ".." segment, which libcurl removes.
bool hasDotSegment(std::string_view path) {
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start + 1);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view segment = path.substr(start + 1, end - start - 1);
        if (segment == "." || segment == "..")
            return true;
        start = end;
    }
    return false;
}

}  // namespace

std::optional<Url> Url::parseCanonical(std::string_view text) {
    size_t at = 0;
    std::string_view scheme;
    if (text.starts_with("https://")) {
        scheme = "https";
        at = 8;
    } else if (text.starts_with("http://")) {
        scheme = "http";
        at = 7;
    } else {
        return std::nullopt;
    }
    // The host runs to the path, which must be there: libcurl adds a "/"
    // to a link without one. A ':' (port), '@' (user) or '[' (IPv6) stops
    // it too and is then left to libcurl.
    const size_t slash = text.find('/', at);
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view host = text.substr(at, slash - at);
    if (!plainHost(host))
        return std::nullopt;
    const size_t hash = text.find('#', slash);
    const size_t question = text.substr(0, hash).find('?', slash);
    const size_t pathEnd = std::min(question, hash);
    const std::string_view path = text.substr(slash, pathEnd - slash);
    if (!plainPart(path, false) || hasDotSegment(path))
        return std::nullopt;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
    if (question != std::string_view::npos) {
        query = text.substr(question + 1, std::min(hash, text.size()) - question - 1);
        if (query->empty() || !plainPart(*query, true))
            return std::nullopt;
    }
    if (hash != std::string_view::npos) {
        fragment = text.substr(hash + 1);
        if (fragment->empty() || !plainPart(*fragment, true))
            return std::nullopt;
    }
    // Positions are kept in 32 bits; libcurl refuses far shorter links.
    if (text.size() >= UINT32_MAX)
        return std::nullopt;
    Url url;
    url.m_text = text;
    url.m_schemeEnd = static_cast<uint32_t>(scheme.size());
    url.m_hostEnd = static_cast<uint32_t>(slash);
    url.m_pathEnd = static_cast<uint32_t>(slash + path.size());
    url.m_queryEnd = static_cast<uint32_t>(query ? question + 1 + query->size() : url.m_pathEnd);
    return url;
}

std::optional<Url> Url::parse(std::string_view text) {
    text = ascii::trimIf(text, isControlOrSpace);
    if (auto quick = parseCanonical(text))
        return quick;
    return parseWithCurl(text);
}

std::optional<Url> Url::parseWithCurl(std::string_view text) {
    text = ascii::trimIf(text, isControlOrSpace);
    const size_t separator = text.find("://");
    if (text.empty() || separator == std::string_view::npos) {
        return std::nullopt;
    }
    // The parser reads "http:///a.zip" as the host "a.zip"; a link written
    // without a host names none.
    const size_t authority = separator + 3;
    if (authority == text.size() || text[authority] == '/' || text[authority] == '?' ||
        text[authority] == '#') {
        return std::nullopt;
    }
    UrlPtr u(curl_url());
    if (!u)
        return std::nullopt;
    const std::string encoded = encodeLoose(text);
    if (curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    return fromCurl(u.get());
}

std::optional<Url> Url::resolve(std::string_view reference) const {
    reference = ascii::trimIf(reference, isControlOrSpace);
    UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, m_text.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    const std::string encoded = encodeLoose(reference);
    if (curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    return fromCurl(u.get());
}

std::string Url::lastPathComponent() const {
    std::string_view p = path();
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    auto slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    return percentDecode(last);
}

std::string Url::pathExtension() const {
    return std::string(fileExtension(lastPathComponent()));
}

namespace {

// The URL's text goes back through the same loose encoding as in parse():
// curl's own output can hold bytes (a decoded %7F in a host) that it would
// refuse as input.
std::optional<Url> withPartsRemoved(const Url& url, std::initializer_list<CURLUPart> parts,
                                    std::optional<Url> (*fromCurl)(void*)) {
    UrlPtr u(curl_url());
    const std::string encoded = encodeLoose(url.string());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), kParseFlags) != CURLUE_OK)
        return std::nullopt;
    for (const CURLUPart part : parts) {
        if (curl_url_set(u.get(), part, nullptr, 0) != CURLUE_OK)
            return std::nullopt;
    }
    return fromCurl(u.get());
}

}  // namespace

std::optional<Url> Url::withoutCredentials() const {
    if (user().empty() && password().empty())
        return *this;
    auto out = withPartsRemoved(*this, {CURLUPART_USER, CURLUPART_PASSWORD}, &Url::fromCurl);
    // Nothing rather than a text that may still carry the secret.
    if (!out || !out->user().empty() || !out->password().empty())
        return std::nullopt;
    return out;
}

std::optional<Url> Url::withoutFragment() const {
    if (!fragment())
        return *this;
    auto out = withPartsRemoved(*this, {CURLUPART_FRAGMENT}, &Url::fromCurl);
    if (!out || out->fragment())
        return std::nullopt;
    return out;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexDigitValue(text[i + 1]);
            int lo = hexDigitValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi << 4 | lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace kesto
