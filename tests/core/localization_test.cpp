/*
 * Checks how a message becomes display text: parsing the strings format, choosing the language
 * from environment variables, looking up and formatting through L, and the rule that turns an
 * English plural into a singular after a count of one. The Vietnamese text is itself the key, so
 * Vietnamese shows the key and English goes through a built-in table. The current language
 * outlives a single call, so each test that calls L first pins it with a ScopedLanguage.
 */
#include "core/model/localization.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <thread>

#include "core/support/english_strings.h"

namespace kesto {
namespace {

TEST(StringsFile, ParsesEntriesCommentsAndEscapes) {
    const char* text =
        "\xEF\xBB\xBF/* header */\n"
        "\"a\" = \"A\";\n"
        "// a line comment\n"
        "\"quote \\\"x\\\"\"=\"back\\\\slash\\nnew line\"; /* trailing */\n"
        "\"t\\tab\" = \"\\U00e9\\u1EC7\";\n"
        "\"pair\" = \"\\uD83D\\uDE00\";\n"
        "\"multi\nline\" = \"ok\";";
    auto parsed = parseStringsFile(text);
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<StringsEntry> expected = {
        {"a", "A"},
        {"quote \"x\"", "back\\slash\nnew line"},
        {"t\tab", "\xC3\xA9\xE1\xBB\x87"},
        {"pair", "\xF0\x9F\x98\x80"},
        {"multi\nline", "ok"},
    };
    EXPECT_EQ(*parsed, expected);
}

TEST(StringsFile, ReportsTheLineOfAMalformedEntry) {
    struct Case {
        const char* text;
        const char* linePrefix;
    };
    const Case cases[] = {
        {"\"a\" = \"A\"\n\"b\" = \"B\";", "line 2"},  // missing ';'
        {"\"a\" \"A\";", "line 1"},                   // missing '='
        {"\"a\" = \"A;\n", "line 1"},                 // unterminated value
        {"\n\n\"a\" = \"\\q\";", "line 3"},           // unknown escape
        {"\"a\" = \"A\";\n/* never closed", "line 2"},
        {"\"a\" = \"\\u12\";", "line 1"},    // short \u escape
        {"\"a\" = \"\\uD800\";", "line 1"},  // lone surrogate
        {"a = \"A\";", "line 1"},            // unquoted key
    };
    for (const auto& c : cases) {
        auto parsed = parseStringsFile(c.text);
        // ASSERT ends the test here, because error() may be read only when parsing failed.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_TRUE(parsed.error().starts_with(c.linePrefix)) << c.text << " -> " << parsed.error();
    }
    // Text without entries is valid and gives an empty list, not an error.
    EXPECT_TRUE(parseStringsFile(" /* only a comment */ \n"));
    EXPECT_TRUE(parseStringsFile(""));
}

TEST(StringsFile, CompiledInTableParses) {
    auto parsed = parseStringsFile(kesto_english_strings());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, englishEntries());
    // Two empty lists would pass the comparison above, so the table must also hold something.
    EXPECT_FALSE(englishEntries().empty());
}

TEST(Language, FirstSetVariableDecides) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        Language expected;
    };
    // The first variable with a value decides alone: LC_ALL=C.UTF-8 gives English even though
    // LC_MESSAGES asks for Vietnamese. LANGUAGE may be a list, whose first entry counts in
    // "vi:en". The match is case-sensitive, so VI_VN falls back to English.
    const Case cases[] = {
        {{}, Language::english},
        {{{"LANG", "vi_VN.UTF-8"}}, Language::vietnamese},
        {{{"LANG", "en_US.UTF-8"}}, Language::english},
        {{{"LANGUAGE", "vi:en"}, {"LANG", "en_US.UTF-8"}}, Language::vietnamese},
        {{{"LANGUAGE", "en"}, {"LANG", "vi_VN.UTF-8"}}, Language::english},
        // Empty values count as unset.
        {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", "vi_VN"}, {"LANG", "C"}},
         Language::vietnamese},
        {{{"LC_ALL", "C.UTF-8"}, {"LC_MESSAGES", "vi_VN"}}, Language::english},
        {{{"LANG", "C"}}, Language::english},
        {{{"LANG", "VI_VN"}}, Language::english},
    };
    for (const auto& c : cases) {
        // Takes the place of getenv, with null for an unset variable, so the cases do not depend
        // on the environment the tests run in.
        auto lookup = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(languageFromEnvironment(lookup), c.expected)
            << (c.env.empty() ? "(empty)" : c.env.begin()->first + "=" + c.env.begin()->second);
    }
}

TEST(Language, ScopedOverrideRestoresThePrevious) {
    ScopedLanguage outer(Language::vietnamese);
    {
        // The inner override must put back what it found, the outer Vietnamese, and not a fixed
        // default.
        ScopedLanguage inner(Language::english);
        EXPECT_EQ(currentLanguage(), Language::english);
    }
    EXPECT_EQ(currentLanguage(), Language::vietnamese);
}

TEST(Localize, LooksUpTheCurrentLanguage) {
    const std::string key = "Link không hợp lệ.";
    // The lookup is dereferenced below, so a key missing from the table has to stop the test here.
    ASSERT_TRUE(englishText(key)) << "the table should hold " << key;
    {
        ScopedLanguage english(Language::english);
        EXPECT_EQ(L(key), *englishText(key));
        EXPECT_EQ(L("Lỗi mạng (mã %@).", -1015), "Network error (code -1015).");
    }
    {
        ScopedLanguage vietnamese(Language::vietnamese);
        EXPECT_EQ(L(key), key);
        // The key serves as the text in Vietnamese, but its placeholders are still filled.
        EXPECT_EQ(L("Lỗi mạng (mã %@).", -1015), "Lỗi mạng (mã -1015).");
    }
}

TEST(Localize, FormatsOnlyWhenGivenArguments) {
    ScopedLanguage english(Language::english);
    // Keys missing from the table come back as themselves.
    EXPECT_EQ(L("Xong 50%% và 1 files"), "Xong 50%% và 1 files");
    // With an argument the text is formatted, so "%%" becomes one '%'; the call above passes none
    // and keeps both.
    EXPECT_EQ(L("%@ xong 50%%", "Tệp"), "Tệp xong 50%");
    EXPECT_EQ(L("%@ / %@ / %@", std::string("a"), std::string_view("b"), 7u), "a / b / 7");
    // The extremes of both 64-bit types must print in full. The smallest is written as a
    // subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
    EXPECT_EQ(L("%@ và %@", int64_t{-9223372036854775807LL - 1}, uint64_t{18446744073709551615ULL}),
              "-9223372036854775808 và 18446744073709551615");
    // An argument is never formatted again, whatever it holds.
    EXPECT_EQ(L("<%@>", "100%% %@"), "<100%% %@>");
    // A lone '%' not followed by '@' or '%' is kept.
    EXPECT_EQ(L("%@% %d", 5), "5% %d");
    // The singular rule runs after formatting, only when there are arguments.
    EXPECT_EQ(L("%@ files left", 1), "1 file left");
    EXPECT_EQ(L("%@ files left", 2), "2 files left");
    EXPECT_EQ(L("1 files left"), "1 files left");
}

TEST(EnglishSingular, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The 1 must be a whole number: 21, 0.1 and 2,1 keep the plural, while a letter before it, as
    // in "x1 files", does not matter. The noun must fill its word, so "filesystem" and "files_x"
    // stay. A capital first letter is accepted, full capitals are not.
    const Case cases[] = {
        {"1 files left", "1 file left"},
        {"11 files", "11 files"},
        {"21 files", "21 files"},
        {"0.1 files", "0.1 files"},
        {"2,1 files", "2,1 files"},
        {"1 filesystem", "1 filesystem"},
        {"1 FILES", "1 FILES"},
        {"1 Files", "1 File"},
        {"1 files", "1 file"},
        {"(1 files)", "(1 file)"},
        {"1 files, 1 links, 1 days", "1 file, 1 link, 1 day"},
        {"1 connections 1 items 1 videos", "1 connection 1 item 1 video"},
        {"1 hours 1 minutes 1 browsers 1 pages", "1 hour 1 minute 1 browser 1 page"},
        {"Depth: 1 levels", "Depth: 1 level"},
        {"1 files and 11 files and 1 files", "1 file and 11 files and 1 file"},
        {"x1 files", "x1 file"},
        {"١1 files", "١1 files"},  // an Arabic-Indic digit continues the number
        {"1 filesé", "1 filesé"},  // a letter outside ASCII continues the word
        {"1 files_x", "1 files_x"},
        {"1 files.", "1 file."},
        {"1 filess", "1 filess"},
        {"no count here", "no count here"},
        {"", ""},
        {"1 ", "1 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(englishSingular(c.in), c.out) << c.in;
}

// Every English text that counts something reads right for a count of one:
// each text of the table with every placeholder a 1 holds no "1" followed
// by a plural the singular rule leaves, so a noun added to the table without
// its singular fails here rather than showing "1 bytes".
TEST(EnglishSingular, EveryCountOfTheTableHasItsSingular) {
    // Words after a count that are no plural nouns.
    const std::set<std::string> notPlural = {"is"};
    size_t counted = 0;
    for (const auto& [key, value] : englishEntries()) {
        if (value.find("%@") == std::string::npos) {
            continue;
        }
        const size_t holes = [&] {
            size_t n = 0;
            for (size_t at = value.find("%@"); at != std::string::npos;
                 at = value.find("%@", at + 2)) {
                ++n;
            }
            return n;
        }();
        // One "1" for each placeholder, so every count in the text becomes a count of one.
        const std::vector<std::string> ones(holes, "1");
        ScopedLanguage english(Language::english);
        // The result has already been through the singular rule, so a plural still found after a 1
        // is one the rule does not know.
        const std::string text = localizedFormat(key, ones);
        for (size_t at = text.find("1 "); at != std::string::npos; at = text.find("1 ", at + 1)) {
            // A digit, point or comma before the 1 makes it the tail of a longer number such as 11
            // or 0.1, where the plural is right.
            if (at > 0 && (std::isdigit(static_cast<unsigned char>(text[at - 1])) ||
                           text[at - 1] == '.' || text[at - 1] == ',')) {
                continue;
            }
            size_t end = at + 2;
            while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            // In "1 bytes left" the 1 is at 0 and end stops at 7, so the word is the 5 characters
            // from 2, "bytes".
            const std::string word = text.substr(at + 2, end - at - 2);
            // Any word ending in s counts as a plural here, so a text with another such word after
            // a count needs it added to notPlural. The failure does not end the test, and one run
            // reports every bad text.
            if (word.size() > 1 && word.back() == 's' && !notPlural.contains(word)) {
                ADD_FAILURE() << "\"" << text << "\" counts one " << word;
            }
            ++counted;
        }
    }
    // The table has counts to check.
    EXPECT_GT(counted, 20u);
    EXPECT_EQ(englishSingular("1 bytes received"), "1 byte received");
}

TEST(Localize, TableIsLoadedOnceAcrossThreads) {
    ScopedLanguage english(Language::english);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes only its own element and needs no lock.
    std::vector<std::string> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = L("Lỗi mạng (mã %@).", static_cast<int>(i)); });
    // Joining must come before the results are read, and before the vector goes, since destroying
    // a joinable thread ends the program.
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], "Network error (code " + std::to_string(i) + ").");
}

}  // namespace
}  // namespace kesto
