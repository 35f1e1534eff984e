#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesto {

// Texts are keyed by their Vietnamese source text; the Vietnamese interface
// needs no table and English comes from the compiled-in string table.
enum class Language { vietnamese, english };

// The language of the user interface: the test override when one is set,
// otherwise the environment's, read once.
Language currentLanguage();
// Forces the language for the whole process (tests); nullopt goes back to the
// environment's.
void overrideLanguage(std::optional<Language> language);

// Vietnamese when the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is
// set and non-empty starts with "vi"; otherwise English. `getenv` is the
// lookup to use (the process environment by default).
Language languageFromEnvironment(const std::function<const char*(const char*)>& getenv = nullptr);

// Sets the language for the lifetime of a scope, then restores the previous
// override (tests).
class ScopedLanguage {
  public:
    explicit ScopedLanguage(Language language);
    ~ScopedLanguage();
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

  private:
    std::optional<Language> m_previous;
};

// One entry of a ".strings" file, in file order.
using StringsEntry = std::pair<std::string, std::string>;

// Parses the ".strings" form: `"key" = "value";` entries, `/* */` and `//`
// comments, escapes \" \\ \n \t \r \' \0 and \uXXXX or \UXXXX (four hex
// digits, a surrogate pair as two escapes). Fails with the line of the first
// malformed entry.
std::expected<std::vector<StringsEntry>, std::string> parseStringsFile(std::string_view text);

// The compiled-in English table in file order, parsed once on first use
// (empty when it does not parse).
const std::vector<StringsEntry>& englishEntries();
// The English value of a key, or nullopt when the table lacks it. A key given
// twice keeps its last value.
std::optional<std::string_view> englishText(std::string_view key);

// Puts the noun after a count of one into the singular for a fixed list of
// English nouns: "1 files left" becomes "1 file left", while "11 files",
// "0.1 files" and "1 filesystem" stay as they are.
std::string englishSingular(std::string_view text);

// Looks the key up in the current language without formatting: a "%%" stays
// as written.
std::string localizedText(std::string_view key);
// Looks the key up, substitutes the arguments for its "%@" placeholders in
// order ("%%" becomes "%") and applies the singular rule.
std::string localizedFormat(std::string_view key, std::span<const std::string> args);

namespace detail {
inline std::string lArgText(std::string_view text) {
    return std::string(text);
}
inline std::string lArgText(const std::string& text) {
    return text;
}
inline std::string lArgText(const char* text) {
    return text ? std::string(text) : std::string();
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
         !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
         !std::same_as<T, wchar_t>) std::string lArgText(T value) {
    return std::to_string(value);
}
}  // namespace detail

// The text of `key` in the current language. Arguments are texts or integers
// (an integer as its decimal digits), one per "%@" of the key. Without
// arguments the looked-up text is returned as is.
template <typename... Args>
std::string L(std::string_view key, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return localizedText(key);
    } else {
        const std::array<std::string, sizeof...(Args)> texts{detail::lArgText(args)...};
        return localizedFormat(key, texts);
    }
}

}  // namespace kesto
