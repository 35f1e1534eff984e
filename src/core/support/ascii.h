#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// Case in protocol text (schemes, hosts, header names, hex digits) is ASCII
// only and the same in every locale; <cctype>'s rules follow the user's.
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

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace kesto::ascii
