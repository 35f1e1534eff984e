#include "core/intake/batch_pattern.h"

#include <charconv>
#include <cstdint>
#include <optional>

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

std::string padded(int64_t value, size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return digits;
}

std::vector<std::string> numericValues(int64_t low, int64_t high, std::string_view lowText,
                                       std::string_view stepText) {
    int64_t step = 1;
    if (auto s = parseDecimal<int64_t>(stepText); s && *s >= 1)
        step = *s;
    const size_t width = lowText.front() == '0' ? lowText.size() : 0;
    const bool up = high >= low;
    std::vector<std::string> values;
    int64_t v = low;
    while (values.size() < maxCount && (up ? v <= high : v >= high)) {
        values.push_back(padded(v, width));
        // Stepping past the int64 limit ends the range rather than wrapping.
        if (up ? __builtin_add_overflow(v, step, &v) : __builtin_sub_overflow(v, step, &v))
            break;
    }
    return values;
}

// Scalars from the first character of the low end to the first of the high end.
std::vector<std::string> scalarValues(std::string_view lowText, std::string_view highText) {
    std::u32string low = unicode::toUtf32(lowText);
    std::u32string high = unicode::toUtf32(highText);
    std::vector<std::string> values;
    if (low.empty() || high.empty() || high[0] < low[0])
        return values;
    for (char32_t c = low[0]; c <= high[0] && values.size() < maxCount; ++c) {
        values.push_back(unicode::toUtf8(c));
    }
    return values;
}

std::vector<std::string> bracketValues(const Bracket& b) {
    auto low = parseDecimal<int64_t>(b.low);
    auto high = parseDecimal<int64_t>(b.high);
    if (low && high)
        return numericValues(*low, *high, b.low, b.step);
    return scalarValues(b.low, b.high);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

size_t schemeLength(std::string_view s) {
    if (startsWithNoCase(s, "http://"))
        return 7;
    if (startsWithNoCase(s, "https://"))
        return 8;
    return 0;
}

}  // namespace

std::vector<std::string> expand(std::string_view line) {
    // Every bracket's values are known before any link is built, so an empty
    // bracket anywhere ends the work at once and a long product costs at most
    // maxCount links, not the product of its ranges.
    std::vector<std::string_view> literals;
    std::vector<std::vector<std::string>> values;
    size_t pos = 0;
    while (auto b = findBracket(line, pos)) {
        literals.push_back(line.substr(pos, b->begin - pos));
        values.push_back(bracketValues(*b));
        if (values.back().empty())
            return {};
        pos = b->end;
    }
    literals.push_back(line.substr(pos));
    if (values.empty())
        return {std::string(line)};

    std::vector<std::string> result;
    std::vector<size_t> index(values.size(), 0);
    while (result.size() < maxCount) {
        std::string link;
        for (size_t i = 0; i < values.size(); ++i) {
            link += literals[i];
            link += values[i][index[i]];
        }
        link += literals.back();
        result.push_back(std::move(link));
        // Odometer: the last bracket turns fastest.
        size_t i = values.size();
        while (i > 0) {
            --i;
            if (++index[i] < values[i].size())
                break;
            index[i] = 0;
            if (i == 0)
                return result;
        }
    }
    return result;
}

bool isPattern(std::string_view line) {
    return expand(line).size() > 1;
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
