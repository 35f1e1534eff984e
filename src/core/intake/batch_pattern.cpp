#include "core/intake/batch_pattern.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "core/support/ascii.h"
#include "core/support/unicode.h"

namespace kesto::BatchPattern {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One bracket found in a line: where it sits and what it holds.
struct Bracket {
    size_t begin = 0;  // index of '['
    size_t end = 0;    // one past ']'
    std::string_view low;
    std::string_view high;
    std::string_view step;  // empty when not written
};

size_t skipDigits(std::string_view s, size_t i) {
    while (i < s.size() && isDigit(s[i]))
        ++i;
    return i;
}

// Matches "[digits-digits(:digits)?]" or "[letter-letter]" starting at the '['.
std::optional<Bracket> matchAt(std::string_view s, size_t open) {
    size_t i = open + 1;
    size_t lowEnd = skipDigits(s, i);
    if (lowEnd > i && lowEnd < s.size() && s[lowEnd] == '-') {
        size_t highBegin = lowEnd + 1;
        size_t highEnd = skipDigits(s, highBegin);
        if (highEnd > highBegin && highEnd < s.size()) {
            Bracket b{
                open, 0, s.substr(i, lowEnd - i), s.substr(highBegin, highEnd - highBegin), {}};
            if (s[highEnd] == ']') {
                b.end = highEnd + 1;
                return b;
            }
            if (s[highEnd] == ':') {
                size_t stepEnd = skipDigits(s, highEnd + 1);
                if (stepEnd > highEnd + 1 && stepEnd < s.size() && s[stepEnd] == ']') {
                    b.step = s.substr(highEnd + 1, stepEnd - highEnd - 1);
                    b.end = stepEnd + 1;
                    return b;
                }
            }
        }
    }
    if (open + 4 < s.size() && isAsciiLetter(s[open + 1]) && s[open + 2] == '-' &&
        isAsciiLetter(s[open + 3]) && s[open + 4] == ']') {
        return Bracket{open, open + 5, s.substr(open + 1, 1), s.substr(open + 3, 1), {}};
    }
    return std::nullopt;
}

std::optional<Bracket> findBracket(std::string_view s, size_t from) {
    for (size_t i = s.find('[', from); i != std::string_view::npos; i = s.find('[', i + 1)) {
        if (auto b = matchAt(s, i))
            return b;
    }
    return std::nullopt;
}

template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
    T value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool allDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The values of one bracket, produced one at a time: a range is never written
// out whole, whatever its length.
struct Range {
    bool numeric = false;
    int64_t low = 0;
    int64_t step = 1;  // signed: negative counts down
    size_t width = 0;  // zero-padding of numeric values
    char32_t first = 0;
    size_t count = 0;  // values, at most maxCount

    // The i-th value, i < count.
    std::string value(size_t i) const {
        if (!numeric)
            return unicode::toUtf8(static_cast<char32_t>(first + i));
        const int64_t v = low + static_cast<int64_t>(i) * step;  // within [low, high]
        std::string digits = std::to_string(v);
        if (digits.size() < width)
            digits.insert(0, width - digits.size(), '0');
        return digits;
    }
    size_t valueSize(size_t i) const {
        if (!numeric) {
            const char32_t c = first + static_cast<char32_t>(i);
            return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        }
        const int64_t v = low + static_cast<int64_t>(i) * step;
        size_t digits = v < 0 ? 2 : 1;
        for (int64_t rest = v / 10; rest != 0; rest /= 10)
            ++digits;
        return std::max(digits, width);
    }
};

// The range of a bracket; none when a bound is all digits but too large
// for a 64-bit integer, which is refused rather than read as letters.
std::optional<Range> rangeOf(const Bracket& b) {
    Range r;
    if (allDigits(b.low) && allDigits(b.high)) {
        const auto low = parseDecimal<int64_t>(b.low);
        const auto high = parseDecimal<int64_t>(b.high);
        if (!low || !high)
            return std::nullopt;
        int64_t step = 1;
        if (auto written = parseDecimal<int64_t>(b.step); written && *written >= 1)
            step = *written;
        __extension__ typedef unsigned __int128 Wide;
        const Wide span = *high >= *low ? Wide(*high) - Wide(*low) : Wide(*low) - Wide(*high);
        const Wide count = span / Wide(step) + 1;
        r.numeric = true;
        r.low = *low;
        r.step = *high >= *low ? step : -step;
        r.width = b.low.front() == '0' ? b.low.size() : 0;
        r.count = static_cast<size_t>(std::min<Wide>(count, maxCount));
        return r;
    }
    const std::u32string low = unicode::toUtf32(b.low);
    const std::u32string high = unicode::toUtf32(b.high);
    if (low.empty() || high.empty() || high[0] < low[0])
        return r;  // no values
    r.first = low[0];
    r.count = std::min<size_t>(size_t(high[0] - low[0]) + 1, maxCount);
    return r;
}

// A line cut into literal texts and the ranges between them.
struct Parsed {
    std::vector<std::string_view> literals;  // one more than ranges
    std::vector<Range> ranges;
    bool empty = false;  // some bracket has no values, or is refused
};

Parsed parse(std::string_view line) {
    Parsed p;
    size_t pos = 0;
    while (auto b = findBracket(line, pos)) {
        p.literals.push_back(line.substr(pos, b->begin - pos));
        auto range = rangeOf(*b);
        if (!range || range->count == 0) {
            p.empty = true;
            return p;
        }
        p.ranges.push_back(*range);
        pos = b->end;
    }
    p.literals.push_back(line.substr(pos));
    return p;
}

size_t literalBytes(const Parsed& p) {
    size_t total = 0;
    for (auto literal : p.literals)
        total += literal.size();
    return total;
}

size_t schemeLength(std::string_view s) {
    if (ascii::startsWithIgnoringCase(s, "http://"))
        return 7;
    if (ascii::startsWithIgnoringCase(s, "https://"))
        return 8;
    return 0;
}

}  // namespace

namespace {

// Why an expansion stopped before its last link.
enum class Cut { none, line, budget };

struct Expanded {
    std::vector<std::string> links;
    size_t bytes = 0;
    Cut cut = Cut::none;
};

// The links of `line` within its own bounds and at most `count` links and
// `bytes` bytes more.
Expanded expandWithin(std::string_view line, size_t count, size_t bytes) {
    Expanded out;
    const Parsed p = parse(line);
    if (p.empty)
        return out;
    if (p.ranges.empty()) {
        if (count == 0 || line.size() > bytes) {
            out.cut = Cut::budget;
            return out;
        }
        out.links.emplace_back(line);
        out.bytes = line.size();
        return out;
    }
    const size_t fixed = literalBytes(p);
    std::vector<size_t> index(p.ranges.size(), 0);
    size_t& produced = out.bytes;
    std::vector<std::string>& result = out.links;
    while (true) {
        size_t size = fixed;
        for (size_t i = 0; i < p.ranges.size(); ++i)
            size += p.ranges[i].valueSize(index[i]);
        // Work and memory stay bounded however long the line's texts are.
        if (result.size() >= maxCount || size > maxBytes - produced) {
            out.cut = Cut::line;
            return out;
        }
        if (result.size() >= count || size > bytes - produced) {
            out.cut = Cut::budget;
            return out;
        }
        produced += size;
        std::string link;
        link.reserve(size);
        for (size_t i = 0; i < p.ranges.size(); ++i) {
            link += p.literals[i];
            link += p.ranges[i].value(index[i]);
        }
        link += p.literals.back();
        result.push_back(std::move(link));
        // Odometer: the last bracket turns fastest.
        size_t i = p.ranges.size();
        while (i > 0) {
            --i;
            if (++index[i] < p.ranges[i].count)
                break;
            index[i] = 0;
            if (i == 0)
                return out;
        }
    }
}

}  // namespace

std::vector<std::string> expand(std::string_view line) {
    return expandWithin(line, maxCount, maxBytes).links;
}

std::vector<std::string> expand(std::string_view line, Budget& budget) {
    Expanded out = expandWithin(line, budget.count, budget.bytes);
    budget.count -= out.links.size();
    budget.bytes -= out.bytes;
    budget.spent = budget.spent || out.cut == Cut::budget;
    return std::move(out.links);
}

bool isPattern(std::string_view line) {
    const Parsed p = parse(line);
    if (p.empty)
        return false;
    // The second link differs from the first in the last bracket that has
    // more than one value; both must fit the expansion's byte bound.
    size_t last = p.ranges.size();
    for (size_t i = 0; i < p.ranges.size(); ++i) {
        if (p.ranges[i].count > 1)
            last = i;
    }
    if (last == p.ranges.size())
        return false;
    size_t first = literalBytes(p);
    for (const auto& range : p.ranges)
        first += range.valueSize(0);
    if (first > maxBytes)
        return false;
    const size_t second = first - p.ranges[last].valueSize(0) + p.ranges[last].valueSize(1);
    return second <= maxBytes - first;
}

std::string normalizeLine(std::string_view line) {
    std::string s = unicode::trimHorizontalSpace(line);
    std::string_view rest = s;
    while (size_t n = schemeLength(rest)) {
        if (schemeLength(rest.substr(n)) == 0)
            break;
        rest.remove_prefix(n);
    }
    return std::string(rest);
}

}  // namespace kesto::BatchPattern
