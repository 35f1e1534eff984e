#include "core/intake/link_finder.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/support/ascii.h"

namespace kesto::LinkFinder {

namespace {

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of a character that ends a link at `at`, or 0. Besides ASCII
// spaces and the characters that may not appear in a link, people write
// links next to typographic quotes, no-break and wide spaces and the
// ideographic comma and full stop.
size_t terminatorLength(std::string_view text, size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c <= 0x20 || c == 0x7F)
        return 1;
    if (c < 0x80) {
        constexpr std::string_view forbidden = "<>\"`{}|\\^";
        return forbidden.find(static_cast<char>(c)) != std::string_view::npos ? 1 : 0;
    }
    static constexpr std::array<std::string_view, 13> wide = {
        "\u00A0", "\u00AB", "\u00BB", "\u2018", "\u2019", "\u201C", "\u201D",
        "\u2028", "\u2029", "\u3000", "\u3001", "\u3002", "\uFF0C"};
    for (std::string_view mark : wide) {
        if (text.substr(at, mark.size()) == mark)
            return mark.size();
    }
    // The general spaces U+2000 to U+200B.
    if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
        static_cast<unsigned char>(text[at + 2]) <= 0x8B)
        return 3;
    return 0;
}

// Drops what ends the sentence rather than the link: closing punctuation and
// a closing bracket whose opening one is outside the link (a link inside
// parentheses keeps the parentheses of its own path, as wiki links have).
// The brackets are counted once, so a link followed by a long run of them
// costs its length, not its length times the run.
void trimTrailing(std::string& link) {
    constexpr std::string_view sentence = ".,;:!?'*";
    auto opens = [&](char c) { return std::count(link.begin(), link.end(), c); };
    ptrdiff_t roundOpen = opens('(');
    ptrdiff_t roundClose = opens(')');
    ptrdiff_t squareOpen = opens('[');
    ptrdiff_t squareClose = opens(']');
    while (!link.empty()) {
        const char last = link.back();
        if (sentence.find(last) != std::string_view::npos) {
            link.pop_back();
        } else if (last == ')' && roundOpen < roundClose) {
            link.pop_back();
            --roundClose;
        } else if (last == ']' && squareOpen < squareClose) {
            link.pop_back();
            --squareClose;
        } else {
            return;
        }
    }
}

// Calls `take` with each link of `text` in order, duplicates included, until
// it returns false. One pass over the text.
template <class Take>
void scan(std::string_view text, Take&& take) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != 'h' && c != 'H' && c != 'w' && c != 'W') {
            ++i;
            continue;
        }
        const unsigned char before = i == 0 ? ' ' : static_cast<unsigned char>(text[i - 1]);
        size_t prefix = 0;
        bool bareHost = false;
        if (!isAsciiAlnum(before)) {
            const std::string_view rest = text.substr(i);
            if (ascii::startsWithIgnoringCase(rest, "https://"))
                prefix = 8;
            else if (ascii::startsWithIgnoringCase(rest, "http://"))
                prefix = 7;
            else if (ascii::startsWithIgnoringCase(rest, "www.") &&
                     std::string_view(".-_@/:").find(static_cast<char>(before)) ==
                         std::string_view::npos) {
                prefix = 4;
                bareHost = true;
            }
        }
        // The host must start right after the prefix.
        if (prefix == 0 || i + prefix >= text.size() ||
            !(isAsciiAlnum(static_cast<unsigned char>(text[i + prefix])) ||
              static_cast<unsigned char>(text[i + prefix]) >= 0x80 ||
              (!bareHost && text[i + prefix] == '['))) {
            ++i;
            continue;
        }
        size_t end = i + prefix;
        while (end < text.size() && terminatorLength(text, end) == 0)
            ++end;
        std::string candidate(text.substr(i, end - i));
        trimTrailing(candidate);
        i = end;
        if (candidate.size() <= prefix)
            continue;
        if (bareHost)
            candidate.insert(0, "http://");
        auto url = Url::parse(candidate);
        if (!url || !url->isHttp() || url->host().empty())
            continue;
        if (!take(std::move(*url)))
            return;
    }
}

// At least as many links as `text` holds: each starts with a scheme's "://"
// or a bare "www.". Counting first keeps a long list from being moved as it
// grows, which cost as much as reading it.
size_t mostLinks(std::string_view text) {
    size_t count = 0;
    for (std::string_view mark : {std::string_view("://"), std::string_view("www.")}) {
        for (size_t at = text.find(mark); at != std::string_view::npos;
             at = text.find(mark, at + mark.size()))
            ++count;
    }
    return count;
}

void gather(std::string_view text, UniqueLinks<std::string>& links) {
    links.reserve(links.size() + mostLinks(text));
    scan(text, [&](const Url& url) {
        links.add(url.string());
        return true;
    });
}

}  // namespace

std::vector<Url> find(std::string_view text) {
    UniqueLinks<Url> links;
    links.reserve(mostLinks(text));
    scan(text, [&](Url url) {
        links.add(std::move(url));
        return true;
    });
    return links.take();
}

std::vector<std::string> texts(std::string_view text) {
    UniqueLinks<std::string> links;
    gather(text, links);
    return links.take();
}

std::vector<std::string_view> slices(std::string_view text, size_t bytes) {
    std::vector<std::string_view> out;
    bytes = std::max<size_t>(bytes, 1);
    while (!text.empty()) {
        size_t cut = text.size();
        if (text.size() > bytes) {
            const size_t feed = text.find('\n', bytes - 1);
            cut = feed == std::string_view::npos ? text.size() : feed + 1;
        }
        out.push_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    return out;
}

std::vector<std::string> texts(std::string_view text, const Spread& spread) {
    const std::vector<std::string_view> parts = slices(text, sliceBytes);
    if (parts.size() < 2)
        return texts(text);
    std::vector<UniqueLinks<std::string>> found(parts.size());
    spread(parts.size(), [&](size_t at) { gather(parts[at], found[at]); });
    UniqueLinks<std::string> links;
    size_t total = 0;
    for (const auto& part : found)
        total += part.size();
    links.reserve(total);
    for (auto& part : found)
        links.addAll(std::move(part));
    return links.take();
}

std::optional<Url> first(std::string_view text) {
    std::optional<Url> found;
    scan(text, [&](Url url) {
        found = std::move(url);
        return false;
    });
    return found;
}

void each(std::string_view text, const std::function<bool(Url)>& take) {
    scan(text, take);
}

}  // namespace kesto::LinkFinder
