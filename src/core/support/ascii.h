#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// Case and whitespace in protocol text (schemes, hosts, header names and
// values, hex digits) are ASCII only and the same in every locale; <cctype>'s
// rules follow the user's.
// Any thread.
namespace kesto::ascii {

constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

constexpr bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Whitespace comes in three widths here, each on purpose:
// - isSpace: the six of C's isspace in the "C" locale (space, tab, LF, VT, FF,
//   CR), for header values, markup and text typed by the user;
// - isBlank: space and tab only, the blanks HTTP allows around a field's
//   parts and that separate words on a line;
// - isSyntaxSpace: space, tab, LF and CR, the whitespace JSON and XML allow
//   between tokens; a VT or FF there makes the text invalid, so it must not
//   be skipped.
// Bytes from 0x80 up are never whitespace: UTF-8 text keeps its own.
constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

constexpr bool isSyntaxSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// `text` without the bytes `drop` holds for at either end.
template <typename Predicate>
constexpr std::string_view trimIf(std::string_view text, Predicate drop) {
    while (!text.empty() && drop(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && drop(text.back()))
        text.remove_suffix(1);
    return text;
}

constexpr std::string_view trim(std::string_view text) {
    return trimIf(text, isSpace);
}

constexpr std::string_view trimBlanks(std::string_view text) {
    return trimIf(text, isBlank);
}

}  // namespace kesto::ascii
