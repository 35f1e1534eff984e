#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kesto {

// An absolute URL in the form libcurl will request it. Parsing goes through
// libcurl's own URL parser, so what is checked here is what goes on the wire.
// Spaces and bytes outside ASCII are percent-encoded first.
class Url {
  public:
    Url() = default;
    Url(const Url& other);
    Url& operator=(const Url& other);
    // A URL moved from is left empty, as a new one.
    Url(Url&& other) noexcept;
    Url& operator=(Url&& other) noexcept;
    ~Url() = default;
    static std::optional<Url> parse(std::string_view text);
    // The same, read without libcurl when the text is a plain link already in
    // the form libcurl writes (as the saved list holds them): lower-case
    // http(s), a lower-case name as host, no user, port or dot segments,
    // only upper-case escapes. None for anything else, which parse() hands
    // to libcurl; where it answers, it answers as libcurl does.
    static std::optional<Url> parseCanonical(std::string_view text);
    // Always through libcurl (what parseCanonical() is checked against).
    static std::optional<Url> parseWithCurl(std::string_view text);

    // Resolves a reference (absolute, scheme-relative, root-relative or
    // relative) against this URL, as a browser resolves an href.
    std::optional<Url> resolve(std::string_view reference) const;

    // The parts are views into the URL, valid while it lives unchanged.
    const std::string& string() const { return m_text; }
    std::string_view scheme() const;  // lower case
    std::string_view host() const;    // IPv6 keeps its brackets
    std::optional<int> port() const {
        return m_parts ? m_parts->port : std::nullopt;
    }                               // as written
    std::string_view path() const;  // percent-encoded, "/" when empty
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;
    std::string_view user() const;
    std::string_view password() const;

    bool isHttp() const { return scheme() == "http" || scheme() == "https"; }
    // The last path segment, percent-decoded; empty for "/".
    std::string lastPathComponent() const;
    // The extension of the last path segment without the dot; empty if none.
    std::string pathExtension() const;
    // The same URL with user and password removed; none when they cannot be
    // removed, never the URL with them.
    std::optional<Url> withoutCredentials() const;
    // The same URL without its fragment; none when it cannot be removed.
    std::optional<Url> withoutFragment() const;

    bool operator==(const Url& other) const { return m_text == other.m_text; }

  private:
    static std::optional<Url> fromCurl(void* handle);

    // A link read as libcurl writes it holds its parts as they stand in its
    // text, found by position: a list of many thousand links then costs one
    // block of memory per link. Any other link's parts are kept apart, as
    // libcurl gave them.
    struct Parts {
        std::string scheme;
        std::string host;
        std::string path;
        std::optional<int> port;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
        std::string user;
        std::string password;
    };
    std::string_view slice(uint32_t from, uint32_t to) const {
        return from <= to && to <= m_text.size() ? std::string_view(m_text).substr(from, to - from)
                                                 : std::string_view();
    }

    std::string m_text;
    // In a canonical link: the scheme ends at m_schemeEnd and the host runs
    // from there past "://" to m_hostEnd, where the path begins; a query
    // follows the path's end after its '?' when m_queryEnd is beyond it, and
    // a fragment from m_queryEnd's '#' to the end of the text.
    uint32_t m_schemeEnd = 0;
    uint32_t m_hostEnd = 0;
    uint32_t m_pathEnd = 0;
    uint32_t m_queryEnd = 0;
    std::unique_ptr<Parts> m_parts;  // only for a link that is not canonical
};

// Decodes %XX escapes; invalid escapes are kept as written.
std::string percentDecode(std::string_view text);
// Encodes everything but unreserved characters (RFC 3986).
std::string percentEncode(std::string_view text);

}  // namespace kesto
