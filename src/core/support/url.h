#pragma once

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
    Url(Url&& other) noexcept = default;
    Url& operator=(Url&& other) noexcept = default;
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

    const std::string& string() const { return m_text; }
    const std::string& scheme() const { return m_scheme; }  // lower case
    const std::string& host() const { return m_host; }      // IPv6 keeps its brackets
    std::optional<int> port() const { return m_rare ? m_rare->port : std::nullopt; }  // as written
    const std::string& path() const { return m_path; }  // percent-encoded, "/" when empty
    const std::optional<std::string>& query() const;
    const std::optional<std::string>& fragment() const;
    const std::string& user() const;
    const std::string& password() const;

    bool isHttp() const { return m_scheme == "http" || m_scheme == "https"; }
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

    // What few links carry, kept apart: a list of many thousand plain links
    // then costs half the memory, and its first touch half the time.
    struct Rare {
        std::optional<int> port;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
        std::string user;
        std::string password;

        bool empty() const {
            return !port && !query && !fragment && user.empty() && password.empty();
        }
    };

    std::string m_text;
    std::string m_scheme;
    std::string m_host;
    std::string m_path;
    std::unique_ptr<Rare> m_rare;  // none when it would be empty
};

// Decodes %XX escapes; invalid escapes are kept as written.
std::string percentDecode(std::string_view text);
// Encodes everything but unreserved characters (RFC 3986).
std::string percentEncode(std::string_view text);

}  // namespace kesto
