#include "core/intake/link_list.h"

#include "core/support/unicode.h"

namespace kesto::LinkList {

namespace {

// Length of the line break starting at `i`, or 0.
size_t breakLength(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r')
        return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f')
        return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
        return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        return 3;
    }
    return 0;
}

// The link's text with every byte that is not printable ASCII written as
// %XX. The URL parser decodes escapes in a host, so a link's text can hold a
// line separator or a control byte that would split or change the line when
// read back; escaped, it reads back as the same link.
std::string exportedLine(const Url& link) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : link.string()) {
        if (c <= 0x20 || c >= 0x7F) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::vector<Url> parse(std::string_view text) {
    std::vector<Url> links;
    size_t start = 0;
    auto takeLine = [&](std::string_view raw) {
        std::string line = unicode::trimHorizontalSpace(raw);
        if (line.empty() || line.front() == '#')
            return;
        auto url = Url::parse(line);
        if (url && url->isHttp())
            links.push_back(std::move(*url));
    };
    for (size_t i = 0; i < text.size();) {
        if (size_t n = breakLength(text, i)) {
            takeLine(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    takeLine(text.substr(start));
    return links;
}

std::string exportLinks(const std::vector<Url>& links) {
    std::string text;
    for (size_t i = 0; i < links.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += exportedLine(links[i]);
    }
    text += '\n';
    return text;
}

std::string exportLinks(const std::vector<DownloadItem>& items) {
    std::vector<Url> links;
    links.reserve(items.size());
    for (const auto& item : items)
        links.push_back(item.url);
    return exportLinks(links);
}

}  // namespace kesto::LinkList
