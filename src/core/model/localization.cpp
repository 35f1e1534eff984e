/*
 * Turns Vietnamese source keys into the text the interface shows. A call to localizedFormat picks
 * the language, looks the key up in the English table when needed, fills the placeholders and last
 * puts nouns after a count of one into the singular. The table and the environment's language are
 * function-local statics, computed on first use and then fixed. The override is the one piece of
 * shared state that changes later, so it is atomic and read again on every lookup.
 */
#include "core/model/localization.h"
#include "core/support/hex.h"

#include <unicode/uchar.h>

#include <atomic>
#include <cstdlib>
#include <unordered_map>

#include "core/support/ascii.h"
#include "core/support/english_strings.h"
#include "core/support/unicode.h"

namespace kesto {

namespace {

// -1 means "no override".
std::atomic<int> g_override{-1};

// The is_transparent marker here and in std::equal_to<> lets find() take a string_view without
// building a std::string first. Stored keys and looked-up views are both hashed as string_view, so
// equal text gives equal hashes.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using Table = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// The entries keep file order and repeated keys, while byKey holds its own copies with one value
// per key.
struct EnglishTable {
    std::vector<StringsEntry> entries;
    Table byKey;
};

const EnglishTable& englishTable() {
    // Parsed once; a function-local static is initialised exactly once even
    // when several threads ask at the same moment.
    static const EnglishTable table = [] {
        EnglishTable t;
        // A failed parse leaves both containers empty, so every English lookup misses and
        // localizedText falls back to the key itself.
        if (auto parsed = parseStringsFile(kesto_english_strings()))
            t.entries = std::move(*parsed);
        // Walking in file order with insert_or_assign lets a later duplicate replace an earlier
        // one; a plain insert would keep the first.
        for (const auto& [key, value] : t.entries)
            t.byKey.insert_or_assign(key, value);
        return t;
    }();
    return table;
}

// ---- ".strings" reader -------------------------------------------------

class StringsReader {
  public:
    explicit StringsReader(std::string_view text) : m_text(text) {}

    // Reads key, '=', value and ';' in a loop. The end of the text is accepted only where a new
    // key could start, so empty input gives an empty list. The first error drops the entries read
    // so far.
    std::expected<std::vector<StringsEntry>, std::string> read() {
        std::vector<StringsEntry> out;
        for (;;) {
            if (!skipSpace())
                return fail("unterminated comment");
            if (m_pos >= m_text.size())
                return out;
            std::string key;
            // quoted() leaves m_error empty only when the opening quote is missing, which is when
            // the general message applies.
            if (!quoted(key))
                return fail(m_error.empty() ? "expected a quoted key" : m_error);
            if (!skipSpace() || !expect('='))
                return fail("expected '=' after the key");
            std::string value;
            if (!skipSpace() || !quoted(value))
                return fail(m_error.empty() ? "expected a quoted value" : m_error);
            if (!skipSpace() || !expect(';'))
                return fail("expected ';' after the value");
            out.emplace_back(std::move(key), std::move(value));
        }
    }

  private:
    std::unexpected<std::string> fail(const std::string& what) const {
        size_t at = m_error.empty() ? m_pos : m_errorPos;
        size_t line = 1;
        for (size_t i = 0; i < at && i < m_text.size(); ++i)
            line += m_text[i] == '\n';
        return std::unexpected("line " + std::to_string(line) + ": " + what);
    }

    bool expect(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // Skips whitespace and comments; false on a comment that never ends.
    bool skipSpace() {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (ascii::isSpace(c)) {
                ++m_pos;
            } else if (m_text.substr(m_pos, 2) == "/*") {
                size_t end = m_text.find("*/", m_pos + 2);
                // m_pos still points at the opening of the comment, so fail() reports the line
                // where it starts.
                if (end == std::string_view::npos)
                    return false;
                m_pos = end + 2;
            } else if (m_text.substr(m_pos, 2) == "//") {
                size_t end = m_text.find('\n', m_pos);
                // A line comment may end at the end of the text without a newline.
                m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
            } else if (m_pos == 0 && m_text.substr(0, 3) == "\xEF\xBB\xBF") {
                m_pos = 3;  // a byte-order mark some editors write
            } else {
                break;
            }
        }
        return true;
    }

    // Reads four hex digits and moves m_pos only when all four are valid. "00e9" gives 14 * 16 + 9
    // = 0xE9.
    bool hex4(uint32_t& out) {
        if (m_pos + 4 > m_text.size())
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int v = hexDigitValue(m_text[m_pos + static_cast<size_t>(i)]);
            if (v < 0)
                return false;
            out = out * 16 + static_cast<uint32_t>(v);
        }
        m_pos += 4;
        return true;
    }

    // Appends the decoded text to out and leaves m_pos just after the closing quote. Unescaped
    // bytes are copied as they are, newlines included, so a text may span lines.
    bool quoted(std::string& out) {
        m_errorPos = m_pos;
        if (!expect('"'))
            return false;
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash as the very last character leaves the loop and is reported as
            // unterminated text.
            if (m_pos >= m_text.size())
                break;
            char e = m_text[m_pos++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '\'':
                    out.push_back('\'');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case '0':
                    out.push_back('\0');
                    break;
                case 'u':
                case 'U': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) {
                        m_error = "bad \\u escape";
                        return false;
                    }
                    // A UTF-16 surrogate pair written as two escapes.
                    if (cp >= 0xD800 && cp <= 0xDBFF && m_text.substr(m_pos, 2).size() == 2 &&
                        m_text[m_pos] == '\\' &&
                        (m_text[m_pos + 1] == 'u' || m_text[m_pos + 1] == 'U')) {
                        size_t save = m_pos;
                        m_pos += 2;
                        uint32_t low = 0;
                        if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D <<
                            // 10) + 0x200 = 0x1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            m_pos = save;
                        }
                    }
                    // A joined pair is at least 0x10000 by now, so a value in this range is a half
                    // without its partner, which UTF-8 cannot encode.
                    if (cp >= 0xD800 && cp <= 0xDFFF) {
                        m_error = "lone surrogate in \\u escape";
                        return false;
                    }
                    out += unicode::toUtf8(static_cast<char32_t>(cp));
                    break;
                }
                default:
                    m_error = std::string("unknown escape \\") + e;
                    return false;
            }
        }
        m_error = "unterminated text";
        return false;
    }

    std::string_view m_text;
    size_t m_pos = 0;
    std::string m_error;
    size_t m_errorPos = 0;  // where the text with the error starts
};

// ---- singular rule ---------------------------------------------------------

struct SingularRow {
    std::string_view plural;
    std::string_view singular;
};

// Matching is case-sensitive, so a capitalised noun needs its own row.
constexpr SingularRow kSingularRows[] = {
    {"files", "file"},       {"links", "link"},   {"days", "day"},   {"connections", "connection"},
    {"items", "item"},       {"videos", "video"}, {"hours", "hour"}, {"minutes", "minute"},
    {"browsers", "browser"}, {"pages", "page"},   {"Files", "File"}, {"levels", "level"},
    {"bytes", "byte"},
};

// Decodes the code point that ends just before `end` (UTF-8).
char32_t codePointBefore(std::string_view text, size_t end) {
    // Needs end > 0. Steps back over at most three continuation bytes, since a UTF-8 sequence has
    // at most four bytes.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    auto decoded = unicode::toUtf32(text.substr(start, end - start));
    return decoded.empty() ? U'\uFFFD' : decoded.back();
}

char32_t codePointAt(std::string_view text, size_t pos) {
    // Needs pos inside the text. The lead byte gives the length, and substr shortens it when the
    // text ends early.
    size_t len = 1;
    unsigned char lead = static_cast<unsigned char>(text[pos]);
    if (lead >= 0xF0)
        len = 4;
    else if (lead >= 0xE0)
        len = 3;
    else if (lead >= 0xC0)
        len = 2;
    auto decoded = unicode::toUtf32(text.substr(pos, len));
    return decoded.empty() ? U'\uFFFD' : decoded.front();
}

// A word character as regular-expression engines see it for \b.
bool isWordChar(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_isdigit(cp))
        return true;
    // Marks count as word characters, so a noun followed by a combining mark does not end there.
    int8_t type = u_charType(cp);
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
           type == U_COMBINING_SPACING_MARK || type == U_CONNECTOR_PUNCTUATION || c == 0x200C ||
           c == 0x200D;
}

// The "1" of a count must not continue a number: "11", "0.1" and "2,1" are
// not a count of one.
bool continuesNumber(std::string_view text, size_t pos) {
    if (pos == 0)
        return false;
    char32_t c = codePointBefore(text, pos);
    return c == U'.' || c == U',' || u_isdigit(static_cast<UChar32>(c));
}

// In "1 files, 11 files" the match at 0 becomes "1 file" and copying resumes at 7. The match at 10
// follows another "1", so it is left alone and the tail is copied unchanged.
std::string singularRow(std::string_view text, const SingularRow& row) {
    std::string needle = "1 " + std::string(row.plural);
    std::string out;
    size_t from = 0;
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string_view::npos) {
        size_t end = pos + needle.size();
        bool wordEnds = end == text.size() || !isWordChar(codePointAt(text, end));
        if (wordEnds && !continuesNumber(text, pos)) {
            out.append(text.substr(from, pos - from));
            out += "1 ";
            out += row.singular;
            from = end;
            pos = end;
        } else {
            // from stays behind, so the rejected match is copied along with the next piece or the
            // tail.
            ++pos;
        }
    }
    out.append(text.substr(from));
    return out;
}

// One pass over the format only: inserted arguments are not scanned again, so a "%@" or "%%"
// inside one stays. "%@ of %@%%" with 3 and 50 gives "3 of 50%". A placeholder without an argument
// becomes empty, and extra arguments are ignored.
std::string substitute(std::string_view format, std::span<const std::string> args) {
    std::string out;
    out.reserve(format.size() + 16);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '@') {
                if (next < args.size())
                    out += args[next];
                ++next;
                ++i;
                continue;
            }
            if (format[i + 1] == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
        }
        // A '%' before any other character, or at the end, is copied literally.
        out.push_back(c);
    }
    return out;
}

}  // namespace

// ---- language --------------------------------------------------------------

Language languageFromEnvironment(const std::function<const char*(const char*)>& getenv) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        // An empty std::function would throw when called, so the process environment is used
        // instead.
        const char* value = getenv ? getenv(name) : std::getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        // The first non-empty variable decides even when it is not Vietnamese: LANGUAGE "en" wins
        // over LANG "vi_VN".
        return std::string_view(value).starts_with("vi") ? Language::vietnamese : Language::english;
    }
    return Language::english;
}

Language currentLanguage() {
    int forced = g_override.load(std::memory_order_acquire);
    if (forced >= 0)
        return static_cast<Language>(forced);
    // Initialised by the first call that finds no override; later changes to the environment have
    // no effect.
    static const Language fromEnvironment = languageFromEnvironment();
    return fromEnvironment;
}

void overrideLanguage(std::optional<Language> language) {
    g_override.store(language ? static_cast<int>(*language) : -1, std::memory_order_release);
}

ScopedLanguage::ScopedLanguage(Language language) {
    // Reads the raw override, not currentLanguage(), so that "none set" is restored as none and
    // not as a forced language.
    int previous = g_override.load(std::memory_order_acquire);
    if (previous >= 0)
        m_previous = static_cast<Language>(previous);
    overrideLanguage(language);
}

ScopedLanguage::~ScopedLanguage() {
    overrideLanguage(m_previous);
}

// ---- table -----------------------------------------------------------------

std::expected<std::vector<StringsEntry>, std::string> parseStringsFile(std::string_view text) {
    return StringsReader(text).read();
}

const std::vector<StringsEntry>& englishEntries() {
    return englishTable().entries;
}

std::optional<std::string_view> englishText(std::string_view key) {
    const auto& table = englishTable().byKey;
    auto it = table.find(key);
    if (it == table.end())
        return std::nullopt;
    // The view points into the static table, which is not modified once built, so it outlives the
    // call.
    return std::string_view(it->second);
}

// ---- formatting ------------------------------------------------------------

std::string englishSingular(std::string_view text) {
    if (text.find("1 ") == std::string_view::npos)
        return std::string(text);
    std::string current(text);
    for (const auto& row : kSingularRows) {
        std::string needle = "1 " + std::string(row.plural);
        if (current.find(needle) == std::string::npos)
            continue;
        // Each row works on the result of the one before, so "1 files, 1 links" has both nouns
        // changed.
        current = singularRow(current, row);
    }
    return current;
}

std::string localizedText(std::string_view key) {
    if (currentLanguage() == Language::english) {
        if (auto english = englishText(key))
            return std::string(*english);
    }
    // Serves both Vietnamese, where the key is the text, and English keys the table lacks.
    return std::string(key);
}

std::string localizedFormat(std::string_view key, std::span<const std::string> args) {
    // The singular rule has to come after substitution because the count is usually an argument:
    // "%@ files left" with "1" becomes "1 files left", then "1 file left". It runs in both
    // languages and over argument text too.
    return englishSingular(substitute(localizedText(key), args));
}

}  // namespace kesto
