/*
 * Extracts the text stored under the "URL" key of a property list, in either its XML or its binary
 * form. read() loads a file and hands the bytes to parse(), which picks a reader by the leading
 * bytes and calls its link() once. The XML reader moves a single cursor forward through the text,
 * while the binary one jumps between objects by way of an offset table. Both give nothing for
 * malformed structure they run into, and the text found is returned without being checked as a
 * link.
 */
#include "core/intake/webloc.h"

#include <cstdint>
#include <vector>

#include "core/support/ascii.h"
#include "core/support/atomic_file.h"
#include "core/support/unicode.h"

namespace kesto::Webloc {

namespace {

// --- XML property lists ------------------------------------------------------

// Nested arrays and dictionaries deeper than this are refused rather than
// walked (no real location file nests at all).
constexpr int maxDepth = 64;

// A recursive descent over the text with one shared cursor, m_at, which never moves back. A method
// that fails may leave the cursor partway through an element, so callers give up instead of trying
// another reading.
class XmlReader {
  public:
    explicit XmlReader(std::string_view text) : m_text(text) {}

    std::optional<std::string> link() {
        skipProlog();
        std::string name;
        bool empty = false;
        if (!openTag(name, empty) || name != "plist" || empty)
            return std::nullopt;
        skipMisc();
        if (!openTag(name, empty) || name != "dict" || empty)
            return std::nullopt;
        // Reading stops at the value of the "URL" key, so whatever follows it, closing tags
        // included, is not checked.
        return topDictionary();
    }

  private:
    bool atEnd() const { return m_at >= m_text.size(); }
    bool startsWith(std::string_view s) const { return m_text.substr(m_at).starts_with(s); }

    void skipSpace() {
        while (!atEnd() && ascii::isSyntaxSpace(m_text[m_at]))
            ++m_at;
    }
    bool skipPast(std::string_view end) {
        const size_t found = m_text.find(end, m_at);
        if (found == std::string_view::npos) {
            // With no terminator the cursor goes to the end, where the next openTag() fails; an
            // unclosed comment therefore cannot be read as elements.
            m_at = m_text.size();
            return false;
        }
        m_at = found + end.size();
        return true;
    }
    // Comments and processing instructions between elements.
    void skipMisc() {
        for (;;) {
            skipSpace();
            if (startsWith("<!--")) {
                if (!skipPast("-->"))
                    return;
            } else if (startsWith("<?")) {
                if (!skipPast("?>"))
                    return;
            } else {
                return;
            }
        }
    }
    void skipProlog() {
        if (startsWith("\xEF\xBB\xBF"))
            m_at += 3;
        for (;;) {
            skipMisc();
            if (startsWith("<!DOCTYPE") || (startsWith("<!") && !startsWith("<!--"))) {
                if (!skipPast(">"))
                    return;
            } else {
                return;
            }
        }
    }

    // "<name attr...>" or "<name/>"; the attributes are not needed.
    bool openTag(std::string& name, bool& empty) {
        skipMisc();
        if (atEnd() || m_text[m_at] != '<' || startsWith("</"))
            return false;
        const size_t close = m_text.find('>', m_at);
        if (close == std::string_view::npos)
            return false;
        std::string_view inside = m_text.substr(m_at + 1, close - m_at - 1);
        m_at = close + 1;
        // "<string/>" gives the name "string" with `empty` set, and "<plist version="1.0">" gives
        // "plist" without it. An empty element has no closing tag, so callers must not wait for
        // one.
        empty = inside.ends_with('/');
        if (empty)
            inside.remove_suffix(1);
        const size_t nameEnd = inside.find_first_of(" \t\r\n");
        name = std::string(inside.substr(0, nameEnd));
        return !name.empty();
    }
    bool closeTag(std::string_view name) {
        skipMisc();
        const std::string tag = "</" + std::string(name);
        if (!startsWith(tag))
            return false;
        m_at += tag.size();
        skipSpace();
        // Only space may stand between the name and the bracket. This also keeps "</keys>" from
        // closing "key", since an "s" is found here.
        if (atEnd() || m_text[m_at] != '>')
            return false;
        ++m_at;
        return true;
    }

    // Character data up to the next tag, with references and CDATA resolved.
    std::optional<std::string> text() {
        std::string out;
        while (!atEnd()) {
            const char c = m_text[m_at];
            // CDATA and comments start with "<" too, so both tests must come before the one that
            // takes "<" as the next tag. That tag is left unread for closeTag(); input that ends
            // before any tag is a failure.
            if (startsWith("<![CDATA[")) {
                m_at += 9;
                const size_t end = m_text.find("]]>", m_at);
                if (end == std::string_view::npos)
                    return std::nullopt;
                out.append(m_text.substr(m_at, end - m_at));
                m_at = end + 3;
            } else if (startsWith("<!--")) {
                if (!skipPast("-->"))
                    return std::nullopt;
            } else if (c == '<') {
                return out;
            } else if (c == '&') {
                const size_t semi = m_text.find(';', m_at);
                // The distance counts the ampersand, so a reference may have up to 11 characters
                // between "&" and ";". "&#x10FFFF;" has 8.
                if (semi == std::string_view::npos || semi - m_at > 12)
                    return std::nullopt;
                const std::string_view ref = m_text.substr(m_at + 1, semi - m_at - 1);
                m_at = semi + 1;
                if (!reference(ref, out))
                    return std::nullopt;
            } else {
                out.push_back(c);
                ++m_at;
            }
        }
        return std::nullopt;
    }
    static bool reference(std::string_view ref, std::string& out) {
        if (ref == "amp")
            out.push_back('&');
        else if (ref == "lt")
            out.push_back('<');
        else if (ref == "gt")
            out.push_back('>');
        else if (ref == "quot")
            out.push_back('"');
        else if (ref == "apos")
            out.push_back('\'');
        else if (ref.starts_with('#')) {
            const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty())
                return false;
            uint32_t code = 0;
            for (char d : digits) {
                int v = -1;
                if (d >= '0' && d <= '9')
                    v = d - '0';
                else if (hex && d >= 'a' && d <= 'f')
                    v = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F')
                    v = d - 'A' + 10;
                if (v < 0)
                    return false;
                code = code * (hex ? 16 : 10) + static_cast<uint32_t>(v);
                // Testing after every digit also prevents overflow: the value before a step is at
                // most 0x10FFFF, and 16 times that plus 15 still fits in 32 bits. Leading zeros do
                // no harm.
                if (code > 0x10FFFF)
                    return false;
            }
            // NUL and lone surrogates are refused, as neither is a character that XML text may
            // hold.
            if (code == 0 || (code >= 0xD800 && code <= 0xDFFF))
                return false;
            out += unicode::toUtf8(static_cast<char32_t>(code));
        } else {
            return false;
        }
        return true;
    }

    // The content of an element whose start tag was just read.
    std::optional<std::string> leaf(const std::string& name, bool empty) {
        // An empty element is a present value of length zero, not a failure, so skipValue() can
        // pass over one and go on.
        if (empty)
            return std::string();
        auto value = text();
        if (!value || !closeTag(name))
            return std::nullopt;
        return value;
    }

    // Skips one value whose start tag was just read.
    bool skipValue(const std::string& name, bool empty, int depth) {
        if (empty)
            return true;
        if (name == "dict" || name == "array") {
            // The top dictionary passes depth 1, so containers are entered at depths 1 to 63 and
            // refused at 64. This bounds the recursion, and with it the stack a hostile nesting
            // could use.
            if (depth >= maxDepth)
                return false;
            for (;;) {
                skipMisc();
                if (startsWith("</"))
                    return closeTag(name);
                // Keys and values of a nested dictionary are skipped alike, a key being just
                // another leaf. A "URL" key in here is therefore never taken for the link. At the
                // end of the input openTag() fails, which ends the loop.
                std::string inner;
                bool innerEmpty = false;
                if (!openTag(inner, innerEmpty) || !skipValue(inner, innerEmpty, depth + 1))
                    return false;
            }
        }
        return leaf(name, empty).has_value();
    }

    std::optional<std::string> topDictionary() {
        for (;;) {
            skipMisc();
            if (startsWith("</"))
                return std::nullopt;  // the end of the dictionary, and no link
            std::string name;
            bool empty = false;
            if (!openTag(name, empty) || name != "key")
                return std::nullopt;
            const auto key = leaf(name, empty);
            if (!key)
                return std::nullopt;
            if (!openTag(name, empty))
                return std::nullopt;
            // The first "URL" key settles the result: if its value is not a string, later entries
            // are not tried.
            if (*key == "URL") {
                if (name != "string")
                    return std::nullopt;
                return leaf(name, empty);
            }
            if (!skipValue(name, empty, 1))
                return std::nullopt;
        }
    }

    std::string_view m_text;
    size_t m_at = 0;
};

// --- binary property lists -----------------------------------------------------

class BinaryReader {
  public:
    explicit BinaryReader(std::string_view bytes) : m_bytes(bytes) {}

    // The layout relied on is an 8-byte header, the objects, the offset table and a 32-byte
    // trailer. The trailer says where the table lies, the table where each object starts.
    std::optional<std::string> link() {
        if (m_bytes.size() < 8 + 32)
            return std::nullopt;
        const size_t trailer = m_bytes.size() - 32;
        m_offsetSize = byte(trailer + 6);
        m_refSize = byte(trailer + 7);
        const uint64_t objects = number(trailer + 8, 8);
        const uint64_t top = number(trailer + 16, 8);
        const uint64_t table = number(trailer + 24, 8);
        // The later reads depend on these limits: sizes of 1 to 8 bytes fit number(), and the
        // whole table ends before the trailer. Dividing avoids a product that could overflow; 100
        // bytes of table with 2-byte offsets allow at most 50 objects.
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8 ||
            objects == 0 || top >= objects || table < 8 || table >= trailer ||
            objects > (trailer - table) / m_offsetSize)
            return std::nullopt;
        m_objects = objects;
        m_table = table;

        const auto dict = object(top);
        if (!dict || (byte(*dict) >> 4) != 0xD)
            return std::nullopt;
        size_t at = *dict;
        const auto count = length(at);
        // Each entry takes two references, one for the key and one for the value. With 20 bytes
        // left and 1-byte references, at most 10 entries fit.
        if (!count || at > m_table || *count > (m_table - at) / (2 * m_refSize))
            return std::nullopt;
        for (uint64_t i = 0; i < *count; ++i) {
            const uint64_t keyRef = number(at + i * m_refSize, m_refSize);
            const auto key = string(keyRef);
            if (key && *key == "URL") {
                // All key references come first, then all value references in the same order. With
                // 3 entries, 2-byte references and `at` 20, the key of entry 1 is at 22 and its
                // value at 20 + (3 + 1) * 2 = 28.
                const uint64_t valueRef = number(at + (*count + i) * m_refSize, m_refSize);
                return string(valueRef);
            }
        }
        return std::nullopt;
    }

  private:
    uint8_t byte(size_t at) const { return static_cast<uint8_t>(m_bytes[at]); }
    // A big-endian unsigned number; callers keep `at + size` in range.
    uint64_t number(size_t at, size_t size) const {
        // The bytes 01 2C give 1 * 256 + 44 = 300. More than 8 bytes would push the leading ones
        // out of the result.
        uint64_t value = 0;
        for (size_t i = 0; i < size; ++i)
            value = value << 8 | byte(at + i);
        return value;
    }
    // Where object `ref` starts, checked to lie in the object area.
    std::optional<size_t> object(uint64_t ref) const {
        if (ref >= m_objects)
            return std::nullopt;
        const uint64_t offset = number(m_table + ref * m_offsetSize, m_offsetSize);
        // An offset into the header, the table or the trailer is refused, so at least the marker
        // byte can be read from the result.
        if (offset < 8 || offset >= m_table)
            return std::nullopt;
        return static_cast<size_t>(offset);
    }
    // The element count after a marker at `at`; `at` moves past both.
    std::optional<uint64_t> length(size_t& at) const {
        const uint8_t low = byte(at) & 0x0F;
        ++at;
        // A low half below 15 is the count itself: 0x53 is a string of 3. With 15 an integer
        // object follows, so 5F 10 14 has a 1-byte count of 20 and `at` moves on by 3.
        if (low != 0x0F)
            return low;
        if (at >= m_table)
            return std::nullopt;
        const uint8_t marker = byte(at);
        if ((marker >> 4) != 0x1 || (marker & 0x0F) > 3)
            return std::nullopt;
        const size_t size = size_t(1) << (marker & 0x0F);
        if (at + 1 + size > m_table)
            return std::nullopt;
        const uint64_t value = number(at + 1, size);
        at += 1 + size;
        return value;
    }
    std::optional<std::string> string(uint64_t ref) const {
        const auto start = object(ref);
        if (!start)
            return std::nullopt;
        size_t at = *start;
        const uint8_t kind = byte(at) >> 4;
        const auto count = length(at);
        if (!count)
            return std::nullopt;
        if (kind == 0x5) {  // ASCII
            // length() leaves `at` no further than m_table, so the subtraction cannot wrap around.
            if (*count > m_table - at)
                return std::nullopt;
            return std::string(m_bytes.substr(at, *count));
        }
        if (kind == 0x6) {  // UTF-16, big-endian
            // The count is in 16-bit units, not bytes, hence the halved room.
            if (*count > (m_table - at) / 2)
                return std::nullopt;
            std::u32string out;
            for (uint64_t i = 0; i < *count; ++i) {
                char32_t unit = static_cast<char32_t>(number(at + 2 * i, 2));
                if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < *count) {
                    const auto low = static_cast<char32_t>(number(at + 2 * (i + 1), 2));
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        // Each half of a pair carries 10 bits: D83D DE00 gives 0x10000 + (0x3D <<
                        // 10) + 0x200 = 0x1F600. The extra step of `i` passes over the second
                        // half.
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        ++i;
                    }
                }
                // A surrogate still here had no partner, and the whole string is refused rather
                // than shortened.
                if (unit >= 0xD800 && unit <= 0xDFFF)
                    return std::nullopt;
                out.push_back(unit);
            }
            return unicode::toUtf8(out);
        }
        return std::nullopt;
    }

    std::string_view m_bytes;
    // These four stay zero until link() has checked the trailer; object() and the methods built on
    // it must not run before that.
    size_t m_offsetSize = 0;
    size_t m_refSize = 0;
    uint64_t m_objects = 0;
    size_t m_table = 0;
};

}  // namespace

std::optional<std::string> parse(std::string_view bytes) {
    if (bytes.size() > maxBytes)
        return std::nullopt;
    if (bytes.starts_with("bplist00"))
        return BinaryReader(bytes).link();
    // Anything without the binary signature is tried as XML, so unrelated data is turned down at
    // its first tag.
    return XmlReader(bytes).link();
}

std::optional<std::string> read(const std::filesystem::path& file) {
    const auto bytes = readFile(file, maxBytes);
    if (!bytes)
        return std::nullopt;
    return parse(*bytes);
}

}  // namespace kesto::Webloc
