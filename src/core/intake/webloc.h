#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Internet-location files (".webloc"): a property list, XML or binary, whose
// top-level dictionary holds the link as a string under "URL".
namespace kesto::Webloc {

// Such a file is a few hundred bytes; anything larger is not one.
inline constexpr size_t maxBytes = size_t(1) << 20;

// The text under the top-level "URL" key; none when the bytes are not a
// property list with a dictionary at the top or that key holds no string.
std::optional<std::string> parse(std::string_view bytes);

// Reads a regular file of at most maxBytes (a FIFO or device is refused
// without blocking) and parses it. Every failure gives none.
std::optional<std::string> read(const std::filesystem::path& file);

}  // namespace kesto::Webloc
