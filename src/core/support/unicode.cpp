/*
 * Splits, normalises, trims and checks UTF-8 text, with ICU supplying the Unicode rules and
 * hand-written loops doing the byte work. The grapheme functions build on graphemes(), which
 * returns views into the caller's bytes. Trimming goes through code points: toUtf32() decodes, a
 * predicate drops both ends and toUtf8() encodes what is left. toUtf32() and utf8SequenceLength()
 * apply the same well-formedness tests, one replacing bad bytes and the other reporting them, so a
 * change to one belongs in both.
 */
#include "core/support/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

namespace kesto::unicode {

// The views point into `text` and last only as long as its bytes do. Put end to end they make up
// the whole input.
std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty())
        return out;
    UErrorCode status = U_ZERO_ERROR;
    // The UText reads the UTF-8 bytes in place, so the iterator's boundaries are byte offsets and
    // can cut `text` directly.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        utext_close(ut);
        // Fall back to one cluster per byte rather than lose text.
        for (size_t i = 0; i < text.size(); ++i)
            out.push_back(text.substr(i, 1));
        return out;
    }
    it->setText(ut, status);
    // Each boundary ends one cluster and starts the next. For "e", U+0301, "x" (4 bytes) the
    // boundaries are 0, 3 and 4, which gives pieces of 3 and 1 bytes.
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        out.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    }
    utext_close(ut);
    return out;
}

size_t graphemeCount(std::string_view text) {
    return graphemes(text).size();
}

std::string_view prefixGraphemes(std::string_view text, size_t count) {
    auto parts = graphemes(text);
    if (parts.size() <= count)
        return text;
    // Must come before the lookup below, where a count of 0 would wrap the index around.
    if (count == 0)
        return text.substr(0, 0);
    // The prefix ends where cluster number `count` ends: with clusters of 3, 1 and 2 bytes and a
    // count of 2, at offset 4.
    const auto& last = parts[count - 1];
    return text.substr(0, static_cast<size_t>(last.data() + last.size() - text.data()));
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it is not deleted here. When ICU fails, the text is
    // returned as it came in.
    const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return std::string(text);
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString out = norm->normalize(in, status);
    if (U_FAILURE(status))
        return std::string(text);
    std::string result;
    out.toUTF8String(result);
    return result;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language: "I" becomes "i" even on
    // a Turkish system.
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::u32string toUtf32(std::string_view text) {
    std::u32string out;
    // Every code point uses up at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    while (i < n) {
        unsigned char c = s[i];
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence.
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (i + len > n) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Smallest code point for each sequence length, indexed by `len`. It rejects overlong
        // forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // Only the lead byte is skipped, so that a good character after a broken sequence
            // survives: E2 82 41 gives U+FFFD, U+FFFD, "A".
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string toUtf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // The lead byte takes the top bits and each further byte the next six: U+20AC becomes E2
        // 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

std::string toUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text)
        out += toUtf8(c);
    return out;
}

bool isWhitespace(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool isLetter(char32_t c) {
    return u_isalpha(static_cast<UChar32>(c)) &&
           (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK);
}
bool isNumber(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}
bool isAlphanumeric(char32_t c) {
    return isLetter(c) || isNumber(c);
}

namespace {

// Works on decoded code points, so malformed bytes in `text` come back as U+FFFD even where
// nothing is trimmed.
template <typename Predicate>
std::string trimIf(std::string_view text, Predicate drop) {
    std::u32string s = toUtf32(text);
    // What is kept is [b, e). When everything is dropped, b meets e and the result is empty.
    size_t b = 0, e = s.size();
    while (b < e && drop(s[b]))
        ++b;
    while (e > b && drop(s[e - 1]))
        --e;
    return toUtf8(std::u32string_view(s).substr(b, e - b));
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
    return trimIf(text, isWhitespace);
}

bool isHorizontalSpace(char32_t c) {
    // Tab is a control character by category, not a space separator, and so needs its own test.
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string trimHorizontalSpace(std::string_view text) {
    return trimIf(text, isHorizontalSpace);
}

size_t utf8SequenceLength(std::string_view text, size_t at) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    if (at >= n)
        return 0;
    const unsigned char c = s[at];
    size_t len;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // The whole sequence must lie within the text before its continuation bytes are read.
    if (at + len > n)
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((s[at + k] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[at + k] & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool isValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        // ASCII is stepped over here because utf8SequenceLength() answers 0 for it, which below
        // means malformed.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t length = utf8SequenceLength(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

}  // namespace kesto::unicode
