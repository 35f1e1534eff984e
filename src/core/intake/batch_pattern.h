#pragma once

#include <string>
#include <string_view>
#include <vector>

// One typed line standing for many links: "file[001-120].zip", "img[a-f].png".
namespace kesto::BatchPattern {

// The most links one line expands to.
inline constexpr size_t maxCount = 5000;

// The links the line stands for, first bracket varying slowest, at most
// `maxCount`. A line without a bracket gives itself; a bracket with no values
// (a reversed letter range) gives nothing.
std::vector<std::string> expand(std::string_view line);

// True when the line expands to more than one link.
bool isPattern(std::string_view line);

// Trims blanks at both ends and collapses stacked scheme prefixes
// ("http://https://x" becomes "https://x").
std::string normalizeLine(std::string_view line);

}  // namespace kesto::BatchPattern
