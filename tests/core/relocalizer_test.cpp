#include "core/model/relocalizer.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/model/download_item.h"
#include "core/model/transfer_error.h"

namespace kesto {
namespace {

// Real keys, so that rendering (which always goes through L) finds English.
const std::string kNetVi = "Lỗi mạng (mã %@).";
const std::string kHostVi = "Không tìm thấy máy chủ %@ — kiểm tra lại link.";

std::string fill(std::string text, const std::string& arg) {
    return text.replace(text.find("%@"), 2, arg);
}

TEST(Relocalizer, RendersStoredMessagesInTheCurrentLanguage) {
    Relocalizer relocalizer;
    struct Case {
        std::string stored;
        Language language;
        std::string expected;
    };
    const Case cases[] = {
        // Exact texts both ways.
        {"Đã huỷ", Language::english, "Cancelled"},
        {"Cancelled", Language::vietnamese, "Đã huỷ"},
        {"Cancelled", Language::english, "Cancelled"},
        // Templates both ways, arguments kept.
        {"Lỗi mạng (mã -1015).", Language::english, "Network error (code -1015)."},
        {"Network error (code -1015).", Language::vietnamese, "Lỗi mạng (mã -1015)."},
        {"Can't find the server a.test — check the link.", Language::vietnamese,
         "Không tìm thấy máy chủ a.test — kiểm tra lại link."},
        // A placeholder also matches across line breaks.
        {"Lỗi mạng (mã a\nb).", Language::english, "Network error (code a\nb)."},
        // Unknown texts, and texts a template almost matches, stay as stored.
        {"Something else", Language::vietnamese, "Something else"},
        {"Lỗi mạng (mã ).", Language::english, "Lỗi mạng (mã )."},
        {"Lỗi mạng (mã -1).x", Language::english, "Lỗi mạng (mã -1).x"},
        {"", Language::english, ""},
    };
    for (const auto& c : cases) {
        ScopedLanguage language(c.language);
        EXPECT_EQ(relocalizer.render(c.stored), c.expected) << c.stored;
    }
}

TEST(Relocalizer, RendersNestedMessagesThreeLevelsDown) {
    Relocalizer relocalizer;
    // Each level wraps the one below as its argument.
    std::string vi = "Đã huỷ";
    std::string en = "Cancelled";
    std::vector<std::pair<std::string, std::string>> levels;
    for (int i = 0; i < 5; ++i) {
        vi = fill(kNetVi, vi);
        en = fill("Network error (code %@).", en);
        levels.emplace_back(vi, en);
    }
    ScopedLanguage english(Language::english);
    // levels[3] holds "Đã huỷ" four levels below the outer text: it stays.
    EXPECT_EQ(relocalizer.render(levels[2].first), levels[2].second);
    const std::string fourDeep =
        "Network error (code Network error (code Network error (code Network error (code Đã "
        "huỷ).).).).";
    EXPECT_EQ(relocalizer.render(levels[3].first), fourDeep);
    // The same text captured deeper is not served from the top-level cache.
    EXPECT_EQ(relocalizer.render(levels[2].first, 1),
              "Network error (code Network error (code Network error (code Đã huỷ).).).");
    EXPECT_EQ(relocalizer.render(levels[2].first), levels[2].second);
    EXPECT_EQ(relocalizer.render("Đã huỷ", 4), "Đã huỷ");

    ScopedLanguage vietnamese(Language::vietnamese);
    EXPECT_EQ(relocalizer.render(levels[2].second), levels[2].first);
}

TEST(Relocalizer, CustomTableTemplates) {
    // Keys outside the real table come back through L as the key itself,
    // formatted, which shows which template won.
    const std::vector<StringsEntry> table = {
        {"Một %@", "One %@"},       {"Một %@ hai", "One %@ two"},
        {"Xong %@%%", "Done %@%%"}, {"%@ và %@", "%@ and %@"},
        {"%@%@", "%@%@"},           {"Mở", "Open"},
    };
    Relocalizer relocalizer(table);
    ScopedLanguage english(Language::english);
    struct Case {
        std::string stored;
        std::string expected;
    };
    const Case cases[] = {
        // Both "One %@" and "One %@ two" match; more literal text wins.
        {"One x two", "Một x hai"},
        {"One x", "Một x"},
        // "%%" in a template matches a single "%" in the stored text.
        {"Done 50%", "Xong 50%"},
        {"Done 50%%", "Xong 50%%"},
        // Captures are rendered too.
        {"a and b and c", "a và b và c"},
        {"Open", "Mở"},
        {"Mở", "Mở"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relocalizer.render(c.stored), c.expected) << c.stored;
    // Lazy placeholders: the first takes as little as it can. At depth 3 the
    // captures are no longer rendered, which shows where the text was cut.
    EXPECT_EQ(relocalizer.render("a and b and c", 3), "a và b and c");
}

TEST(Relocalizer, EmptyTableShowsTextsAsStored) {
    Relocalizer relocalizer(std::vector<StringsEntry>{});
    ScopedLanguage english(Language::english);
    EXPECT_EQ(relocalizer.render("Đã huỷ"), "Đã huỷ");
}

TEST(Relocalizer, LongTextsStayBoundedAndUnchanged) {
    const std::vector<StringsEntry> table = {{"%@ a %@ a %@ b", "%@ a %@ a %@ b"}};
    Relocalizer relocalizer(table);
    // Many near-matches and no final literal: the matcher gives up quickly.
    std::string stored;
    for (int i = 0; i < 20000; ++i)
        stored += "x a ";
    EXPECT_EQ(relocalizer.render(stored), stored);
}

TEST(Relocalizer, SharedInstanceAndDescribeErrorRoundTrip) {
    std::string stored;
    {
        ScopedLanguage vietnamese(Language::vietnamese);
        stored = describeError(TransferError::url(UrlError::cannotFindHost), std::string("h.test"));
    }
    ScopedLanguage english(Language::english);
    std::vector<std::thread> threads;
    std::vector<std::string> results(4);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = relocalize(stored); });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, "Can't find the server h.test — check the link.");
}

TEST(Relocalizer, ItemErrorTextShowsTheStoredMessageInTheCurrentLanguage) {
    DownloadItem item;
    EXPECT_FALSE(item.errorText());
    item.errorMessage = "Network error (code -1015).";
    ScopedLanguage vietnamese(Language::vietnamese);
    EXPECT_EQ(item.errorText(), "Lỗi mạng (mã -1015).");
    item.errorMessage = "";
    EXPECT_EQ(item.errorText(), "");
}

}  // namespace
}  // namespace kesto
