/*
 * Finds calls of a function named L whose key is a string literal, by scanning C++ text token by
 * token instead of parsing it, and lists the source files below a folder. The Scanner's methods
 * share one cursor, m_pos: step() swallows comments, literals and numbers whole, so that nothing
 * inside them looks like a call. At the name L it hands over to call(), which joins the key, has
 * the further arguments counted and records the result.
 */
#include "support/localized_calls.h"
#include "core/support/hex.h"

#include <algorithm>
#include <optional>

#include "core/support/ascii.h"
#include "core/support/unicode.h"

namespace kesto::test {

namespace {

// Bytes from 0x80 up count as letters, so a name with UTF-8 characters stays one token. The cast
// matters where char is signed, as such bytes are negative there.
bool isIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool isIdentChar(char c) {
    return isIdentStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

class Scanner {
  public:
    explicit Scanner(std::string_view src) : m_src(src) {}

    std::vector<LocalizedCall> run() {
        // Ends because step() moves the cursor by at least one character. The calls are moved out
        // afterwards, so a Scanner serves for one run.
        while (m_pos < m_src.size())
            step();
        return std::move(m_calls);
    }

  private:
    // Reading past the end gives a null character, so the look-ahead elsewhere needs no bounds
    // checks.
    char at(size_t p) const { return p < m_src.size() ? m_src[p] : '\0'; }

    size_t lineOf(size_t p) const {
        return 1 + static_cast<size_t>(std::count(m_src.begin(), m_src.begin() + p, '\n'));
    }

    // Skips a comment at m_pos; false when there is none.
    bool skipComment() {
        if (at(m_pos) != '/')
            return false;
        if (at(m_pos + 1) == '/') {
            // A backslash at the end of the line continues a line comment.
            while (m_pos < m_src.size() && m_src[m_pos] != '\n') {
                if (m_src[m_pos] == '\\' && at(m_pos + 1) == '\n')
                    ++m_pos;
                ++m_pos;
            }
            return true;
        }
        if (at(m_pos + 1) == '*') {
            size_t end = m_src.find("*/", m_pos + 2);
            m_pos = end == std::string_view::npos ? m_src.size() : end + 2;
            return true;
        }
        return false;
    }

    void skipSpaceAndComments() {
        while (m_pos < m_src.size()) {
            char c = m_src[m_pos];
            if (ascii::isSpace(c)) {
                ++m_pos;
            } else if (c == '\\' && at(m_pos + 1) == '\n') {
                m_pos += 2;
            } else if (!skipComment()) {
                return;
            }
        }
    }

    // The length of a literal prefix (u8, u, U, L and their raw forms) at
    // `p` followed by a quote, or nullopt.
    std::optional<size_t> literalPrefix(size_t p, bool& raw) const {
        static constexpr std::string_view kPrefixes[] = {"u8R", "uR", "UR", "LR", "R",
                                                         "u8",  "u",  "U",  "L",  ""};
        // The quote after the prefix is what tells a wide literal from a call: L"x" matches the
        // prefix L, while L("x") matches none and is left to be read as a name. The empty prefix
        // covers plain quotes. `raw` means something only when a length is returned.
        for (auto prefix : kPrefixes) {
            if (m_src.substr(p, prefix.size()) != prefix)
                continue;
            char q = at(p + prefix.size());
            raw = prefix.ends_with('R');
            if (q == '"' || (q == '\'' && !raw))
                return prefix.size();
        }
        return std::nullopt;
    }

    // Reads the quoted literal at m_pos (quote included) and decodes it.
    std::string readQuoted(char quote) {
        std::string out;
        ++m_pos;
        while (m_pos < m_src.size()) {
            char c = m_src[m_pos++];
            if (c == quote)
                break;
            if (c == '\n')
                break;  // an unterminated literal ends at the line
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (m_pos >= m_src.size())
                break;
            char e = m_src[m_pos++];
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 'a':
                    out.push_back('\a');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'v':
                    out.push_back('\v');
                    break;
                case '\n':
                    break;  // line continuation
                case 'x': {
                    // Takes as many hex digits as follow and keeps the low byte: \x41 gives 4 * 16
                    // + 1 = 65, the letter A.
                    unsigned value = 0;
                    while (hexDigitValue(at(m_pos)) >= 0)
                        value = value * 16 + hexDigitValue(m_src[m_pos++]);
                    out.push_back(static_cast<char>(value & 0xFF));
                    break;
                }
                case 'u':
                case 'U': {
                    int digits = e == 'u' ? 4 : 8;
                    char32_t value = 0;
                    for (int i = 0; i < digits && hexDigitValue(at(m_pos)) >= 0; ++i)
                        value = value * 16 + static_cast<char32_t>(hexDigitValue(m_src[m_pos++]));
                    out += unicode::toUtf8(value);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        // At most three octal digits in all, the first already read: \101 goes 1,
                        // 8, 65 and gives the letter A.
                        unsigned value = static_cast<unsigned>(e - '0');
                        for (int i = 0; i < 2 && at(m_pos) >= '0' && at(m_pos) <= '7'; ++i)
                            value = value * 8 + static_cast<unsigned>(m_src[m_pos++] - '0');
                        out.push_back(static_cast<char>(value & 0xFF));
                    } else {
                        out.push_back(e);  // \\ \" \' \?
                    }
            }
        }
        return out;
    }

    // Reads R"delim( ... )delim" with m_pos on the opening quote.
    std::string readRaw() {
        size_t open = m_src.find('(', m_pos + 1);
        if (open == std::string_view::npos) {
            m_pos = m_src.size();
            return {};
        }
        // The delimiter is the text between the quote and the bracket. For R"x(a)")x" the closing
        // text is )x" and so the content is a)", with no escapes decoded. Without a closing text
        // the literal takes the rest of the source.
        std::string closing = ")" + std::string(m_src.substr(m_pos + 1, open - m_pos - 1)) + "\"";
        size_t end = m_src.find(closing, open + 1);
        if (end == std::string_view::npos) {
            m_pos = m_src.size();
            return std::string(m_src.substr(open + 1));
        }
        m_pos = end + closing.size();
        return std::string(m_src.substr(open + 1, end - open - 1));
    }

    // Reads a literal with its prefix at m_pos when there is one.
    std::optional<std::string> readLiteral() {
        bool raw = false;
        auto prefix = literalPrefix(m_pos, raw);
        if (!prefix)
            return std::nullopt;
        // Both readers expect the cursor on the opening quote. When there is no literal, the
        // cursor has not moved.
        m_pos += *prefix;
        return raw ? readRaw() : readQuoted(m_src[m_pos]);
    }

    void skipNumber() {
        // A pp-number: digit separators and exponent signs belong to it.
        while (m_pos < m_src.size()) {
            char c = m_src[m_pos];
            // Keeps 1e+5 in one piece. The separator in 1'000 must be taken here too, or its quote
            // would pass for the start of a character literal and swallow the code after it.
            if ((c == '+' || c == '-') && m_pos > 0 &&
                (m_src[m_pos - 1] == 'e' || m_src[m_pos - 1] == 'E' || m_src[m_pos - 1] == 'p' ||
                 m_src[m_pos - 1] == 'P')) {
                ++m_pos;
            } else if (isIdentChar(c) || c == '.' || (c == '\'' && isIdentChar(at(m_pos + 1)))) {
                ++m_pos;
            } else {
                break;
            }
        }
    }

    // Counts the arguments after the key up to the call's closing bracket.
    size_t countArguments() {
        // Only commas outside nested brackets count: from L("k", f(a, b), c) the result is 2, as
        // the comma inside f is met at depth 1. L("k") gives 0. If the source ends before the
        // closing bracket, the count so far is returned.
        size_t commas = 0;
        int depth = 0;
        while (m_pos < m_src.size()) {
            if (skipComment())
                continue;
            bool raw = false;
            // Literals are skipped whole, as a bracket or comma inside one would upset the depth
            // or the count.
            if (literalPrefix(m_pos, raw)) {
                readLiteral();
                continue;
            }
            char c = m_src[m_pos];
            if (isIdentStart(c)) {
                // Read to its end, so that the last letter of a name before a quote is not taken
                // for a literal prefix.
                while (m_pos < m_src.size() && isIdentChar(m_src[m_pos]))
                    ++m_pos;
                continue;
            }
            if (isDigit(c)) {
                skipNumber();
                continue;
            }
            ++m_pos;
            if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if (c == ')' || c == ']' || c == '}') {
                if (depth == 0)
                    return commas;
                --depth;
            } else if (c == ',' && depth == 0) {
                ++commas;
            }
        }
        return commas;
    }

    void call(size_t start) {
        // The cursor stands just behind the name; `start` is where the name began. Without an
        // opening bracket this is no call, and nothing is recorded.
        skipSpaceAndComments();
        if (at(m_pos) != '(')
            return;
        ++m_pos;
        skipSpaceAndComments();
        size_t afterParen = m_pos;
        std::string key;
        bool found = false;
        // Adjacent literals form one key, as in C++: L("Save " "all") gives "Save all", also with
        // line breaks or comments between the parts.
        while (auto literal = readLiteral()) {
            key += *literal;
            found = true;
            skipSpaceAndComments();
        }
        if (!found) {
            // Not a literal key: keep scanning inside the arguments.
            m_pos = afterParen;
            return;
        }
        size_t arguments = countArguments();
        // The line is that of the name L, even when the key stands on a later one.
        m_calls.push_back({std::move(key), arguments, lineOf(start)});
    }

    void step() {
        if (skipComment())
            return;
        bool raw = false;
        // Must come before the test for names, because a prefixed literal such as u8"x" starts
        // with a letter too.
        if (literalPrefix(m_pos, raw)) {
            readLiteral();
            return;
        }
        char c = m_src[m_pos];
        if (isIdentStart(c)) {
            size_t start = m_pos;
            while (m_pos < m_src.size() && isIdentChar(m_src[m_pos]))
                ++m_pos;
            // A member named L (x.L(...), p->L(...)) is some other function.
            bool member =
                start > 0 && (m_src[start - 1] == '.' ||
                              (m_src[start - 1] == '>' && start > 1 && m_src[start - 2] == '-'));
            // The whole name has to be L, so XL(...) is passed over, while a namespace-qualified
            // ns::L(...) counts.
            if (m_src.substr(start, m_pos - start) == "L" && !member)
                call(start);
            return;
        }
        if (isDigit(c) || (c == '.' && isDigit(at(m_pos + 1)))) {
            skipNumber();
            return;
        }
        ++m_pos;
    }

    // A view, not a copy: the source text must stay alive while the scanner runs.
    std::string_view m_src;
    size_t m_pos = 0;
    std::vector<LocalizedCall> m_calls;
};

}  // namespace

// GoogleTest finds this function through the argument's namespace and uses it to show a call in
// failure messages.
void PrintTo(const LocalizedCall& call, std::ostream* out) {
    *out << "{\"" << call.key << "\", " << call.arguments << " argument(s), line " << call.line
         << "}";
}

std::vector<LocalizedCall> findLocalizedCalls(std::string_view source) {
    return Scanner(source).run();
}

std::vector<std::filesystem::path> cppSourcesUnder(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> out;
    // With an error code the calls report failures instead of throwing. A missing folder gives an
    // empty list, and a failed step of the walk ends it with the files found so far.
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec))
        return out;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A failure here skips only this entry, since increment() sets the code anew.
        if (!it->is_regular_file(ec))
            continue;
        auto ext = it->path().extension().string();
        if (ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".cxx")
            out.push_back(it->path());
    }
    // Directory order is unspecified; sorting gives the same list on each run.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kesto::test
