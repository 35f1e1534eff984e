#pragma once

#include <array>
#include <cstddef>

namespace kesto {

// Bytes that stand for themselves inside a JSON string, both when reading and
// when writing: printable ASCII other than the quote and the backslash.
inline constexpr auto kJsonPlainBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c)
        table[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return table;
}();

}  // namespace kesto
