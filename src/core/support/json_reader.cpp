/*
 * Decodes JSON by moving one cursor, m_pos, forward over text it does not own. peek() tells the
 * next value's kind from its first character, and the typed reads and begin calls rely on it
 * before they consume anything. After each complete value afterValue() checks what follows and
 * takes the comma, so nextKey() and nextElement() start at a key, an element or a closing bracket.
 * m_open holds the open containers in place of recursion, and m_failed, once set, stops all
 * further reading. Callers open a container, loop until the next call returns false, then check
 * failed(), and finish with atEnd().
 */
#include "core/support/json_reader.h"
#include "core/support/hex.h"

#include <locale.h>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/support/ascii.h"
#include "core/support/json_plain_bytes.h"
#include "core/support/unicode.h"

namespace kesto {

namespace {

// A number token as a double. Like the document parser, a value beyond the
// range of a double is an error, while one too small becomes 0.
bool toDouble(std::string_view token, double& out) {
    // from_chars gives the same error for a value too large and one too small and leaves `out`
    // alone, so strtod_l has to tell them apart: 1e999 becomes infinity and is refused, 1e-999
    // becomes 0 and is accepted.
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    if (ec == std::errc())
        return true;
    if (ec != std::errc::result_out_of_range)
        return false;
    // strtod follows the process locale, which the application takes from
    // the environment (a decimal comma in Vietnamese); JSON has a point.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The token is a view into a longer text, and strtod_l needs a terminating NUL.
    const std::string copy(token);
    out = strtod_l(copy.c_str(), nullptr, cLocale);
    return std::isfinite(out);
}

}  // namespace

// Only a view is kept, so the text must outlive the reader. A limit of zero or less refuses every
// container but still reads plain values.
JsonReader::JsonReader(std::string_view text, int maxDepth)
    : m_text(text), m_maxDepth(maxDepth > 0 ? static_cast<size_t>(maxDepth) : 0) {}

// Nothing clears the flag again. The false result lets callers write `return fail()`.
bool JsonReader::fail() {
    m_failed = true;
    return false;
}

void JsonReader::skipSpace() {
    while (m_pos < m_text.size()) {
        if (!ascii::isSyntaxSpace(m_text[m_pos]))
            return;
        ++m_pos;
    }
}

// Moves past whitespace but not into the value, so calling it repeatedly is harmless. Only the
// first character is looked at: "nul" is reported as null and fails when it is read. Kind::invalid
// does not by itself set the failure flag.
JsonReader::Kind JsonReader::peek() {
    if (m_failed)
        return Kind::invalid;
    skipSpace();
    if (m_pos >= m_text.size())
        return Kind::invalid;
    switch (m_text[m_pos]) {
        case 'n':
            return Kind::null;
        case 't':
        case 'f':
            return Kind::boolean;
        case '"':
            return Kind::string;
        case '[':
            return Kind::array;
        case '{':
            return Kind::object;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return Kind::number;
        default:
            return Kind::invalid;
    }
}

// Outside all containers nothing is checked, so the trailing text in "1 2" is noticed only by
// atEnd().
bool JsonReader::afterValue() {
    if (m_open.empty())
        return true;
    skipSpace();
    if (m_pos >= m_text.size())
        return fail();
    const char c = m_text[m_pos];
    if (c == ',') {
        ++m_pos;
        // Remembered so that close() can refuse a bracket right after the comma, as in "[1,]".
        m_afterComma = true;
        return true;
    }
    if (c == '}' || c == ']')
        return true;  // consumed by nextKey/nextElement
    return fail();
}

// The depth is tested before the push, so at most m_maxDepth containers are ever open.
bool JsonReader::open(char bracket) {
    if (m_open.size() >= m_maxDepth)
        return fail();
    m_open.push_back(bracket);
    ++m_pos;
    // The comma before this container must not count against its own closing bracket: in "[1,[]]"
    // the inner "]" is valid.
    m_afterComma = false;
    return true;
}

// At a closing bracket: it must match the open container and not follow a comma.
bool JsonReader::close(char bracket) {
    // `bracket` is the opening character, as stored in m_open, not the closing one found in the
    // text.
    if (m_afterComma || m_open.empty() || m_open.back() != bracket)
        return fail();
    m_open.pop_back();
    ++m_pos;
    // The closed container is itself a value in its parent, so a comma or bracket must follow it
    // too. The result is dropped because false already means "no more entries" here; an error
    // shows only in failed().
    afterValue();
    return false;
}

bool JsonReader::beginObject() {
    if (peek() != Kind::object)
        return false;
    return open('{');
}

// False means either the end of the object or an error, so check failed() after the loop. The
// value of the previous key must have been read or skipped: one left unread is taken for the next
// key and fails on the missing quote or colon.
bool JsonReader::nextKey(std::string& key) {
    if (m_failed)
        return false;
    skipSpace();
    if (m_pos >= m_text.size())
        return fail();
    if (m_open.empty() || m_open.back() != '{')
        return fail();
    if (m_text[m_pos] == '}')
        return close('{');
    // Only '{' or a comma can come before this point (afterValue checks).
    if (m_text[m_pos] != '"')
        return fail();
    key.clear();
    if (!scanString(&key))
        return fail();
    skipSpace();
    if (m_pos >= m_text.size() || m_text[m_pos] != ':')
        return fail();
    ++m_pos;
    m_afterComma = false;
    return true;
}

bool JsonReader::beginArray() {
    if (peek() != Kind::array)
        return false;
    return open('[');
}

// Does not move past the element, so the caller must read or skip it. If it stays unread, the next
// call returns true for the same element again, and a loop would never end.
bool JsonReader::nextElement() {
    if (m_failed)
        return false;
    skipSpace();
    if (m_pos >= m_text.size())
        return fail();
    if (m_open.empty() || m_open.back() != '[')
        return fail();
    if (m_text[m_pos] == ']')
        return close('[');
    m_afterComma = false;
    return true;
}

// Checks a string and, unless `out` is null, appends its decoded text. m_pos moves past the
// closing quote only on success; on failure `out` may hold part of the text, and the caller has to
// call fail().
bool JsonReader::scanString(std::string* out) {
    // At the opening quote.
    const auto* s = reinterpret_cast<const unsigned char*>(m_text.data());
    const size_t n = m_text.size();
    size_t i = m_pos + 1;
    // Start of the bytes not yet copied. Text without escapes is appended in one piece at the
    // closing quote, and each escape ends a run and starts a new one behind itself.
    size_t run = i;
    auto flush = [&](size_t upTo) {
        if (out)
            out->append(m_text.data() + run, upTo - run);
    };
    while (i < n) {
        while (i < n && kJsonPlainBytes[s[i]])
            ++i;
        if (i >= n)
            break;
        const unsigned char c = s[i];
        if (c == '"') {
            flush(i);
            m_pos = i + 1;
            return true;
        }
        if (c < 0x20)
            return false;
        // A valid multi-byte sequence stays in the current run; a broken one makes the whole
        // string an error.
        if (c >= 0x80) {
            const size_t len = unicode::utf8SequenceLength(m_text, i);
            if (len == 0)
                return false;
            i += len;
            continue;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        flush(i);
        if (i + 1 >= n)
            return false;
        const char e = static_cast<char>(s[i + 1]);
        i += 2;
        char plain = 0;
        switch (e) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            // Leaves `plain` at 0, which sends control on to the hex digits below.
            case 'u':
                break;
            default:
                return false;
        }
        if (plain != 0) {
            if (out)
                out->push_back(plain);
            run = i;
            continue;
        }
        // Gives -1 when fewer than four characters are left or one is not a hex digit.
        auto hex4 = [&](size_t at) -> int {
            if (at + 4 > n)
                return -1;
            int v = 0;
            for (size_t k = 0; k < 4; ++k) {
                const int h = hexDigitValue(m_text[at + k]);
                if (h < 0)
                    return -1;
                v = v << 4 | h;
            }
            return v;
        };
        int unit = hex4(i);
        if (unit < 0)
            return false;
        i += 4;
        char32_t cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            if (i + 2 > n || m_text[i] != '\\' || m_text[i + 1] != 'u')
                return false;
            // A failed hex4() gives -1, which the range test below refuses as well.
            const int low = hex4(i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low surrogate without a high one before it stands for no character.
            return false;
        }
        if (out)
            *out += unicode::toUtf8(cp);
        run = i;
    }
    return false;
}

// Finds the extent of a number by the JSON grammar without converting it. m_pos moves only on
// success, and an empty integer part, fraction or exponent ("-", "1.", "1e") is refused.
bool JsonReader::scanNumber(std::string_view& token) {
    const size_t start = m_pos;
    const size_t n = m_text.size();
    size_t i = m_pos;
    auto digits = [&] {
        const size_t from = i;
        while (i < n && m_text[i] >= '0' && m_text[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < n && m_text[i] == '-')
        ++i;
    // A leading zero ends the integer part. For "01" the token is "0", and the "1" left behind is
    // refused by afterValue() or, at the top level, by atEnd().
    if (i < n && m_text[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < n && m_text[i] == '.') {
        ++i;
        if (digits() == 0)
            return false;
    }
    if (i < n && (m_text[i] == 'e' || m_text[i] == 'E')) {
        ++i;
        if (i < n && (m_text[i] == '+' || m_text[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    token = m_text.substr(start, i - start);
    m_pos = i;
    return true;
}

// substr() shortens itself at the end of the text, so a cut-off "tru" simply compares unequal. In
// "nullx" the literal matches and the "x" is left for the check that follows.
bool JsonReader::expectLiteral(std::string_view literal) {
    if (m_text.substr(m_pos, literal.size()) != literal)
        return fail();
    m_pos += literal.size();
    return afterValue();
}

std::optional<std::string> JsonReader::readString() {
    std::string out;
    if (!readString(out))
        return std::nullopt;
    return out;
}

bool JsonReader::readString(std::string& out) {
    if (peek() != Kind::string)
        return false;
    // Cleared only once the kind is known, so a value of another kind leaves the caller's string
    // as it was.
    out.clear();
    if (!scanString(&out))
        return fail();
    return afterValue();
}

std::optional<int64_t> JsonReader::readInt() {
    if (peek() != Kind::number)
        return std::nullopt;
    const size_t start = m_pos;
    std::string_view token;
    if (!scanNumber(token)) {
        fail();
        return std::nullopt;
    }
    std::optional<int64_t> result;
    // Plain integers skip the detour over double, which could not hold 9223372036854775807
    // exactly. One beyond 64 bits gives no result but is no syntax error.
    if (token.find_first_of(".eE") == std::string_view::npos) {
        int64_t value = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (ec == std::errc() && end == token.data() + token.size())
            result = value;
    } else {
        double d = 0;
        if (!toDouble(token, d)) {
            fail();
            return std::nullopt;
        }
        // 1e3 gives 1000, while 1.5 and 1e19 give nothing. The bounds keep the cast within
        // int64_t.
        if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)
            result = static_cast<int64_t>(d);
    }
    // After the step back, the caller can still take 1.5 with readDouble() or pass over it with
    // skipValue().
    if (!result) {
        m_pos = start;  // a wrong kind of number is left unread
        return std::nullopt;
    }
    if (!afterValue())
        return std::nullopt;
    return result;
}

// Accepts integers as well. A number too large for a double stops the reader, unlike a value of
// another kind, which stays unread.
std::optional<double> JsonReader::readDouble() {
    if (peek() != Kind::number)
        return std::nullopt;
    std::string_view token;
    if (!scanNumber(token)) {
        fail();
        return std::nullopt;
    }
    double d = 0;
    if (!toDouble(token, d)) {
        fail();
        return std::nullopt;
    }
    if (!afterValue())
        return std::nullopt;
    return d;
}

std::optional<bool> JsonReader::readBool() {
    if (peek() != Kind::boolean)
        return std::nullopt;
    // peek() has already established that the character is "t" or "f".
    const bool value = m_text[m_pos] == 't';
    if (!expectLiteral(value ? "true" : "false"))
        return std::nullopt;
    return value;
}

bool JsonReader::readNull() {
    if (peek() != Kind::null)
        return false;
    return expectLiteral("null");
}

bool JsonReader::skipValue() {
    // Containers are walked with the open-bracket stack instead of recursion.
    const size_t base = m_open.size();
    std::string key;
    for (;;) {
        switch (peek()) {
            case Kind::object:
                if (!beginObject())
                    return false;
                break;
            case Kind::array:
                if (!beginArray())
                    return false;
                break;
            case Kind::string:
                // Without an output string the text is checked but not copied.
                if (!scanString(nullptr))
                    return fail();
                if (!afterValue())
                    return false;
                break;
            case Kind::number: {
                std::string_view token;
                if (!scanNumber(token))
                    return fail();
                // Only an exponent or hundreds of digits can leave a double's range.
                double ignored = 0;
                if ((token.size() > 300 || token.find_first_of("eE") != std::string_view::npos) &&
                    !toDouble(token, ignored)) {
                    return fail();
                }
                if (!afterValue())
                    return false;
                break;
            }
            case Kind::boolean:
                if (!expectLiteral(m_text[m_pos] == 't' ? "true" : "false"))
                    return false;
                break;
            case Kind::null:
                if (!expectLiteral("null"))
                    return false;
                break;
            case Kind::invalid:
                return fail();
        }
        // Move on to the next value inside the skipped one, closing every
        // container that ends here.
        for (;;) {
            // A plain value outside any skipped container ends here at once. m_failed is tested
            // because close() does not pass on an error found behind the closing bracket.
            if (m_open.size() == base)
                return !m_failed;
            // False means a container was closed or an error occurred, which the next test
            // separates. For "[[1]]" the depth is base + 2 after the 1; two rounds of this loop
            // close both arrays and reach base.
            const bool more = m_open.back() == '{' ? nextKey(key) : nextElement();
            if (m_failed)
                return false;
            if (more)
                break;
        }
    }
}

// Needed after the top-level value, since nothing else looks at the text behind it.
bool JsonReader::atEnd() {
    if (m_failed)
        return false;
    skipSpace();
    return m_pos == m_text.size();
}

}  // namespace kesto
