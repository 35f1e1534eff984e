#pragma once

#include <string>
#include <string_view>
#include <vector>

// One typed line standing for many links: "file[001-120].zip", "img[a-f].png".
namespace kesto::BatchPattern {

// The most links one line expands to.
inline constexpr size_t maxCount = 5000;
// The most bytes of links one line expands to: a long text around a bracket
// is copied into every link.
inline constexpr size_t maxBytes = size_t(16) << 20;

// The most links, and bytes of links, that all the lines of one text expand
// to together: each line's own bound would let a paste of many long pattern
// lines build gigabytes.
inline constexpr size_t maxTotalCount = 100'000;
inline constexpr size_t maxTotalBytes = size_t(32) << 20;

// The links the line stands for, first bracket varying slowest, at most
// `maxCount` of them and `maxBytes` in all. A line without a bracket gives
// itself; a bracket with no values (a reversed letter range) or a numeric
// bound beyond 64 bits gives nothing. Values are produced as the links are
// built, so the work is bounded by the result, never by the ranges.
std::vector<std::string> expand(std::string_view line);

// What is left of the bounds of one text while its lines are expanded in
// turn.
struct Budget {
    size_t count = maxTotalCount;
    size_t bytes = maxTotalBytes;
    // Some line gave fewer links than its own bounds allow, or none.
    bool spent = false;

    // The links given so far.
    size_t taken() const { return maxTotalCount - count; }
};

// expand(), within what is left of `budget` as well, which it spends.
std::vector<std::string> expand(std::string_view line, Budget& budget);

// True when the line expands to more than one link; nothing is expanded.
bool isPattern(std::string_view line);

// Trims blanks at both ends and collapses stacked scheme prefixes
// ("http://https://x" becomes "https://x").
std::string normalizeLine(std::string_view line);

}  // namespace kesto::BatchPattern
