#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kesto::unicode {

// Text is UTF-8 throughout. "Characters" below are extended grapheme
// clusters, what a person counts as one letter (e.g. "ệ" or a flag).

std::vector<std::string_view> graphemes(std::string_view text);
size_t graphemeCount(std::string_view text);
// The first `count` grapheme clusters.
std::string_view prefixGraphemes(std::string_view text, size_t count);
std::string nfc(std::string_view text);
std::string lowercased(std::string_view text);

// Decodes UTF-8; invalid sequences become U+FFFD.
std::u32string toUtf32(std::string_view text);
std::string toUtf8(std::u32string_view text);
std::string toUtf8(char32_t c);
// Length of the well-formed UTF-8 sequence of two to four bytes that starts
// at text[at]; 0 when none starts there (ASCII included).
size_t utf8SequenceLength(std::string_view text, size_t at);
// Whether the bytes are well-formed UTF-8 throughout.
bool isValidUtf8(std::string_view text);

// Unicode White_Space (which includes line breaks).
bool isWhitespace(char32_t c);
// General category L*.
bool isLetter(char32_t c);
// General category N*.
bool isNumber(char32_t c);
// Letters or numbers.
bool isAlphanumeric(char32_t c);

// Removes leading and trailing Unicode whitespace.
std::string trimWhitespace(std::string_view text);

// Tab and the space separators (Zs): blanks within a line, never a line break.
bool isHorizontalSpace(char32_t c);
// Removes leading and trailing horizontal space, keeping line breaks.
std::string trimHorizontalSpace(std::string_view text);

}  // namespace kesto::unicode
