#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/model/localization.h"
#include "core/support/unicode.h"
#include "support/localized_calls.h"

namespace kesto {
namespace {

using test::findLocalizedCalls;
using test::LocalizedCall;

size_t countPlaceholders(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        if (text[i + 1] == '@')
            ++count;
        ++i;  // "%%" and "%@" are read as one unit
    }
    return count;
}

// Placeholders other than "%@" and "%%": a printf conversion ("%d", "%1$@")
// anywhere, or a lone '%' in a text that is formatted.
std::optional<std::string> badPlaceholder(std::string_view text) {
    bool formatted = countPlaceholders(text) > 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (next == '@' || next == '%') {
            ++i;
            continue;
        }
        bool conversion = (next >= '0' && next <= '9') || (next >= 'a' && next <= 'z') ||
                          (next >= 'A' && next <= 'Z') || next == '.' || next == '-' ||
                          next == '+' || next == '#' || next == '*';
        if (conversion || formatted)
            return std::string(text.substr(i, 3));
    }
    return std::nullopt;
}

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(LocalizedCallScanner, FindsCallsWithLiteralKeys) {
    struct Case {
        const char* source;
        std::vector<LocalizedCall> expected;
    };
    const Case cases[] = {
        {R"src(auto a = L("Tải xong %@", name);)src", {{"Tải xong %@", 1, 1}}},
        {"x = kesto::L(\"a\");\ny = L (\n  \"b\" /* c */ \"c\", 1, 2);",
         {{"a", 0, 1}, {"bc", 2, 2}}},
        // Escapes are decoded, adjacent literals of every kind joined.
        {R"src(L("q\"uote\\ \n\t\x41\101\u1ec7" u8"+" R"x(raw"\n)x");)src",
         {{"q\"uote\\ \n\tAAệ+raw\"\\n", 0, 1}}},
        // Commas inside nested brackets and literals are not argument breaks.
        {R"src(L("%@ %@", f(a, b), std::string{"x,y"}, c[1, 2], ','))src", {{"%@ %@", 4, 1}}},
        // An "L(" that ends a longer name, or sits in a comment, a literal or
        // a member call, is not a call.
        {R"src(HTML("x"); URL("y"); // L("no")
            /* L("no") */ s = "L(\"no\")"; c = 'L'; w = L"wide"; obj.L("no"); p->L("no");)src",
         {}},
        // A key that is not a literal is left alone, but calls inside it count.
        {R"src(L(key, 1); L(pick(L("inner"))); L(
            "after"))src",
         {{"inner", 0, 1}, {"after", 0, 1}}},
        // Digit separators do not open a character literal.
        {"int n = 1'000'000; L(\"n\", n);\nint m = 0x1'F; L(\"m\");", {{"n", 1, 1}, {"m", 0, 2}}},
        // A raw literal may hold quotes and "L(" without ending early.
        {"auto r = R\"d(L(\"no\") )\" )d\"; L(\"yes\");", {{"yes", 0, 1}}},
        // An unclosed call at the end of a file does not hang the scanner.
        {"L(\"tail\", 1", {{"tail", 1, 1}}},
        {"L(", {}},
        {"/* never closed L(\"x\")src", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findLocalizedCalls(c.source), c.expected) << c.source;
}

TEST(LocalizedKeys, PlaceholderCheckerFlagsForeignPlaceholders) {
    struct Case {
        const char* text;
        bool bad;
    };
    const Case cases[] = {
        {"Tải %@ xong %@", false},
        {"50%% %@", false},
        {"100%", false},
        {"50% xong", false},
        {"%d tệp", true},
        {"%1$@ tệp", true},
        {"%@ 50% ", true},
        {"%s", true},
        {"%.1f", true},
        {"%%", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(badPlaceholder(c.text).has_value(), c.bad) << c.text;
}

// Every key the sources pass to L() must be in the English table with the same
// number of "%@" as the call passes arguments; otherwise English users see
// Vietnamese, or a text with an argument missing.
TEST(LocalizedKeys, EverySourceKeyIsInTheEnglishTable) {
    std::map<std::string, std::string> table;
    for (const auto& [key, value] : englishEntries())
        table.insert_or_assign(key, value);

    const auto root = std::filesystem::path(KESTO_SOURCE_DIR) / "src";
    auto files = test::cppSourcesUnder(root);
    ASSERT_FALSE(files.empty());
    size_t calls = 0;
    for (const auto& file : files) {
        auto where = std::filesystem::relative(file, KESTO_SOURCE_DIR).string();
        for (const auto& call : findLocalizedCalls(readText(file))) {
            ++calls;
            const auto at = where + ":" + std::to_string(call.line) + " \"" + call.key + "\"";
            auto it = table.find(call.key);
            if (it == table.end()) {
                ADD_FAILURE() << at << " is missing from resources/en.lproj/Localizable.strings";
                continue;
            }
            EXPECT_EQ(countPlaceholders(call.key), call.arguments)
                << at << " is called with " << call.arguments << " argument(s)";
            if (call.arguments == 0) {
                // Without arguments nothing is formatted, so "%%" would show.
                EXPECT_EQ(call.key.find("%%"), std::string::npos) << at;
            }
        }
    }
    // describeError alone makes more than a dozen calls.
    EXPECT_GT(calls, 10u);
}

TEST(LocalizedKeys, EnglishTableIsWellFormed) {
    std::map<std::string, std::string> seen;
    for (const auto& [key, value] : englishEntries()) {
        EXPECT_EQ(countPlaceholders(key), countPlaceholders(value)) << key << " = " << value;
        EXPECT_FALSE(badPlaceholder(key)) << key << ": " << *badPlaceholder(key);
        EXPECT_FALSE(badPlaceholder(value)) << value << ": " << *badPlaceholder(value);
        EXPECT_FALSE(key.empty());
        EXPECT_FALSE(value.empty()) << key;
        // Keys are compared byte for byte with the sources, which are NFC.
        EXPECT_EQ(unicode::nfc(key), key) << key << " is not in NFC";
        auto [it, inserted] = seen.emplace(key, value);
        if (!inserted) {
            EXPECT_EQ(it->second, value) << key << " has two different English values";
        }
    }
}

}  // namespace
}  // namespace kesto
