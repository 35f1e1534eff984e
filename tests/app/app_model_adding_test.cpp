#include <gtest/gtest.h>

#include <algorithm>

#include "app/model/intake.h"
#include "app/model/interface_state.h"
#include "app/model/toasts.h"
#include "app_model_steps.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using test::answerProbes;
using test::ModelHarness;
using test::named;
using test::toastText;

Url link(const std::string& text) {
    return *Url::parse(text);
}

const std::string notHttp = "Chỉ tải được link http/https.";

TEST(AppModelAdding, OutcomesAndTheirToasts) {
    struct Case {
        const char* name;
        std::vector<std::string> links;
        Toast::Kind kind;
        std::string toast;
        std::optional<std::string> button;
        std::optional<std::string> selected;
    };
    // "old.bin" is listed already (a duplicate); ftp links fail at once.
    const std::vector<Case> cases = {
        {"one failure among three",
         {"http://127.0.0.1/a.bin", "ftp://127.0.0.1/bad.iso", "http://127.0.0.1/b.bin"},
         Toast::Kind::error,
         "Không tải được — bad.iso: " + notHttp,
         std::nullopt,
         "b.bin"},
        {"two failures",
         {"ftp://127.0.0.1/x.iso", "ftp://127.0.0.1/y.iso"},
         Toast::Kind::error,
         "2 link lỗi. Ví dụ: x.iso: " + notHttp,
         std::nullopt,
         std::nullopt},
        {"one added",
         {"http://127.0.0.1/c.bin"},
         Toast::Kind::ok,
         "Đã bắt đầu tải.",
         std::nullopt,
         "c.bin"},
        {"two added",
         {"http://127.0.0.1/d.bin", "http://127.0.0.1/e.bin"},
         Toast::Kind::ok,
         "Đã thêm 2 tệp vào hàng đợi.",
         std::nullopt,
         "e.bin"},
        {"one duplicate",
         {"http://127.0.0.1:1/old.bin"},
         Toast::Kind::info,
         "Link này đang có trong danh sách: old.bin",
         "Vẫn tải lại",
         std::nullopt},
        {"two duplicates",
         {"http://127.0.0.1:1/old.bin", "http://127.0.0.1:1/old.bin"},
         Toast::Kind::info,
         "Link này đang có trong danh sách: old.bin",
         std::nullopt,
         std::nullopt},
        {"a duplicate and a new link",
         {"http://127.0.0.1:1/old.bin", "http://127.0.0.1/f.bin"},
         Toast::Kind::ok,
         "Đã bắt đầu tải.",
         std::nullopt,
         "f.bin"},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        AppModel& model = h.build({h.item("old.bin")});
        std::vector<Url> links;
        for (const auto& text : c.links) {
            links.push_back(link(text));
        }
        bool done = false;
        model.intake().add(links, std::nullopt, false, [&] { done = true; });
        answerProbes(h);
        EXPECT_TRUE(done) << c.name;
        ASSERT_TRUE(model.toasts().toast()) << c.name;
        EXPECT_EQ(model.toasts().toast()->kind, c.kind) << c.name;
        EXPECT_EQ(model.toasts().toast()->text, c.toast) << c.name;
        EXPECT_EQ(model.toasts().toast()->actionTitle, c.button) << c.name;
        std::optional<std::string> selected;
        if (model.ui().selection()) {
            selected = model.item(*model.ui().selection())->fileName;
        }
        EXPECT_EQ(selected, c.selected) << c.name;
    }
}

// A long paste is probed eight links at a time, not one after another; the
// list and the summary follow the given order however the probes finish.
TEST(AppModelAdding, ManyLinksAreProbedEightAtATimeInTheGivenOrder) {
    ModelHarness h;
    AppModel& model = h.build();
    std::vector<Url> links;
    for (int n = 0; n < 20; ++n) {
        links.push_back(link("http://127.0.0.1/" + std::to_string(n) + ".bin"));
    }
    bool done = false;
    model.intake().add(links, std::nullopt, false, [&] { done = true; });
    h.loop.runPending();
    EXPECT_EQ(h.prober->calls.size(), 8u);
    // The newest open probe is answered first, each time.
    for (int round = 0; round < 40 && !done; ++round) {
        for (size_t i = h.prober->calls.size(); i-- > 0;) {
            if (h.prober->calls[i].done) {
                const std::string name = h.prober->calls[i].url.lastPathComponent();
                h.prober->succeed(i, test::probed(1000, name));
                h.prober->calls[i].done = nullptr;
                break;
            }
        }
        h.loop.runPending();
        EXPECT_LE(
            h.manager().items().size() -
                static_cast<size_t>(std::count_if(
                    h.manager().items().begin(), h.manager().items().end(),
                    [](const DownloadItem& item) { return item.state != DownloadState::probing; })),
            8u);
    }
    ASSERT_TRUE(done);
    std::vector<std::string> listed;
    for (const DownloadItem& item : h.manager().items()) {
        listed.push_back(item.url.string());
    }
    std::vector<std::string> given;
    for (const Url& url : links) {
        given.push_back(url.string());
    }
    EXPECT_EQ(listed, given);
    EXPECT_EQ(toastText(model), "Đã thêm 20 tệp vào hàng đợi.");
    ASSERT_TRUE(model.ui().selection());
    EXPECT_EQ(model.item(*model.ui().selection())->fileName, "19.bin");
}

TEST(AppModelAdding, AnEmptyListChangesNothing) {
    ModelHarness h;
    AppModel& model = h.build();
    bool done = false;
    model.intake().add({}, std::nullopt, false, [&] { done = true; });
    h.loop.runPending();
    EXPECT_TRUE(done);
    EXPECT_FALSE(model.toasts().toast());
    EXPECT_FALSE(model.ui().selection());
}

TEST(AppModelAdding, TheDuplicateButtonAddsAgainWithinTenSeconds) {
    for (const bool inTime : {true, false}) {
        ModelHarness h;
        AppModel& model = h.build({h.item("old.bin")});
        model.intake().add({link("http://127.0.0.1:1/old.bin")}, std::nullopt, false);
        answerProbes(h);
        ASSERT_EQ(toastText(model), "Link này đang có trong danh sách: old.bin");
        h.loop.advance(inTime ? 9s : 10s);
        EXPECT_EQ(model.toasts().toast().has_value(), inTime);
        // After the timer the press finds no pending links and adds nothing.
        model.toasts().toastAction();
        const auto probed = answerProbes(h);
        EXPECT_FALSE(model.toasts().toast() && model.toasts().toast()->text.starts_with("Link này"))
            << inTime;
        if (inTime) {
            EXPECT_EQ(probed, std::vector<std::string>{"http://127.0.0.1:1/old.bin"});
            EXPECT_EQ(h.manager().items().size(), 2u);
            EXPECT_EQ(toastText(model), "Đã bắt đầu tải.");
        } else {
            EXPECT_TRUE(probed.empty());
            EXPECT_EQ(h.manager().items().size(), 1u);
        }
    }
}

}  // namespace
}  // namespace kesto
