/*
 * Writes JSON tokens in call order, with commas placed by a single flag instead of a stack of
 * containers. Every value and key passes through separate(), which writes a comma unless m_first
 * says that nothing precedes the token at this point. Opening a container or writing a key sets
 * the flag, and closing a container clears it. Nesting is not checked, so callers must pair the
 * begin and end calls and put one value after each key themselves.
 */
#include "core/support/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/support/json_plain_bytes.h"
#include "core/support/unicode.h"

namespace kesto {

namespace {

// True when none of the eight bytes at `p` needs attention: all printable
// ASCII, none a quote or a backslash. Checks a word at a time.
bool plainWord(const unsigned char* p) {
    // memcpy lets the word be read from any address, aligned or not.
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    // XOR with a repeated character turns matching bytes to zero, and hasZero() then sets a high
    // bit: for a quote, 0x22 ^ 0x22 = 0, and 0 - 1 sets the top bit. A borrow can mark a further
    // byte only above a real match, so the test of the whole word against zero stays exact.
    auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const uint64_t control = (x - 0x20 * kOnes) & ~x & kHigh;  // a byte below 0x20
    return ((x & kHigh) | control | hasZero(x ^ ('"' * kOnes)) | hasZero(x ^ ('\\' * kOnes))) == 0;
}

}  // namespace

void JsonWriter::separate() {
    if (!m_first)
        m_out.push_back(',');
    m_first = false;
}

void JsonWriter::beginObject() {
    separate();
    m_out.push_back('{');
    m_first = true;
}

void JsonWriter::endObject() {
    m_out.push_back('}');
    // Also needed for an empty container, where no value has cleared the flag: the next sibling
    // must get its comma.
    m_first = false;
}

void JsonWriter::beginArray() {
    separate();
    m_out.push_back('[');
    m_first = true;
}

void JsonWriter::endArray() {
    m_out.push_back(']');
    m_first = false;
}

void JsonWriter::key(std::string_view name) {
    string(name);
    m_out.push_back(':');
    // string() has just cleared the flag; without this, the value would get a comma after the
    // colon.
    m_first = true;
}

void JsonWriter::string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    separate();
    m_out.push_back('"');
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t run = 0;  // start of the pending run of bytes copied as they are
    auto flush = [&](size_t upTo) { m_out.append(text.data() + run, upTo - run); };
    for (size_t i = 0; i < n;) {
        // Whole words are skipped first; the byte loop then handles the tail and finds the exact
        // byte that stopped the word test.
        while (i + 8 <= n && plainWord(s + i))
            i += 8;
        while (i < n && kJsonPlainBytes[s[i]])
            ++i;
        if (i >= n)
            break;
        const unsigned char c = s[i];
        if (c >= 0x80) {
            // Valid sequences stay in the pending run and are copied unescaped.
            if (size_t len = unicode::utf8SequenceLength(text, i)) {
                i += len;
                continue;
            }
            flush(i);
            m_out.append("\xEF\xBF\xBD");
            // Only the one bad byte is replaced, and scanning resumes at the next, so a valid
            // character right after it survives.
            run = ++i;
            continue;
        }
        flush(i);
        switch (c) {
            case '"':
                m_out.append("\\\"");
                break;
            case '\\':
                m_out.append("\\\\");
                break;
            case '\n':
                m_out.append("\\n");
                break;
            case '\r':
                m_out.append("\\r");
                break;
            case '\t':
                m_out.append("\\t");
                break;
            case '\b':
                m_out.append("\\b");
                break;
            case '\f':
                m_out.append("\\f");
                break;
            default:
                m_out.append("\\u00");
                m_out.push_back(kHex[c >> 4]);
                m_out.push_back(kHex[c & 0xF]);
        }
        run = ++i;
    }
    flush(n);
    m_out.push_back('"');
}

void JsonWriter::integer(int64_t value) {
    separate();
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    m_out.append(buffer, result.ptr);
}

void JsonWriter::number(double value) {
    // Has to come before separate(): null() calls it too, and a second call would write a second
    // comma.
    if (!std::isfinite(value)) {
        null();
        return;
    }
    separate();
    // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    m_out.append(buffer, result.ptr);
}

void JsonWriter::boolean(bool value) {
    separate();
    m_out.append(value ? "true" : "false");
}

void JsonWriter::null() {
    separate();
    m_out.append("null");
}

}  // namespace kesto
