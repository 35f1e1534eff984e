#include "core/support/file_url.h"

#include "core/support/ascii.h"
#include "core/support/url.h"

namespace kesto {

namespace {

// Characters that stay as they are in a URL path; the rest is escaped.
bool keepsInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
        case '/':
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string fileUrlString(const std::filesystem::path& path, bool isDirectory) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string& text = path.native();
    std::string out = "file://";
    out.reserve(out.size() + text.size() + 1);
    if (text.empty() || text.front() != '/')
        out.push_back('/');
    // The bytes must be unsigned: kHex[c >> 4] would get a negative index from a signed char above
    // 0x7F. The UTF-8 bytes C3 A9 come out as "%C3%A9", a space as "%20".
    for (unsigned char c : text) {
        if (keepsInPath(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    if (isDirectory && out.back() != '/')
        out.push_back('/');
    return out;
}

std::optional<std::filesystem::path> pathFromFileUrl(std::string_view text) {
    constexpr std::string_view kScheme = "file://";
    if (!ascii::startsWithIgnoringCase(text, kScheme))
        return std::nullopt;
    std::string_view rest = text.substr(kScheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost")
        return std::nullopt;
    std::string_view encoded = rest.substr(slash);
    // A query or fragment is not part of a file's path.
    if (encoded.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;
    // Decoding comes after the search for "?" and "#", so an escaped "%3F" in a name is not taken
    // for a query. The NUL check has to follow it, because "%00" only becomes a NUL here.
    std::string path = percentDecode(encoded);
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    // Stopping at one character keeps the root folder "/" from becoming an empty path.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return std::filesystem::path(std::move(path));
}

}  // namespace kesto
