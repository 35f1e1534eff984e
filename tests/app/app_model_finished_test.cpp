#include <gtest/gtest.h>

#include <fstream>

#include "app/model/after_download.h"
#include "app/model/interface_state.h"
#include "app/model/toasts.h"
#include "app_model_steps.h"
#include "core/engine/smart_namer.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using test::counted;
using test::ModelHarness;
using test::ScopedSpool;
using test::toastText;

namespace fs = std::filesystem;

// Scripted post-download steps: a fixed suggestion and a recorded extraction.
struct Steps {
    std::optional<std::string> suggestion;
    PostActions::ExtractResult extracted = fs::path("/unused");
    std::vector<std::string> asked;
    std::vector<fs::path> extractedFiles;

    void install(AppModel& model) {
        AppModel::Helpers helpers;
        helpers.suggestName = [this, &model](const DownloadItem& item, const fs::path&,
                                             std::function<void(std::optional<std::string>)> done) {
            asked.push_back(item.fileName);
            model.executor().post([done, s = suggestion] { done(s); });
        };
        helpers.extract = [this, &model](const fs::path& archive,
                                         std::function<void(PostActions::ExtractResult)> done) {
            extractedFiles.push_back(archive);
            model.executor().post([done, r = extracted] { done(r); });
        };
        helpers.installHosts = [] { return std::vector<std::string>{}; };
        model.setHelpers(std::move(helpers));
        model.setViewHooks({nullptr, nullptr, [](int64_t n) { return std::to_string(n) + " b"; }});
    }
};

TEST(AppModelFinished, NotificationsUsageAndRefreshTasks) {
    struct Case {
        const char* name;
        DownloadState state;
        std::optional<int64_t> total;
        FileCategory category;
        bool page;
        std::string title;
        std::string body;
        std::string notificationCategory;
        std::vector<const char*> usage;
        bool refreshTask;
    };
    const std::vector<Case> cases = {
        {"expired with a page",
         DownloadState::needsNewLink,
         10,
         FileCategory::other,
         true,
         "Link hết hạn",
         "f.bin — mở Mirelund để dán link mới, tải tiếp từ chỗ dở.",
         "",
         {"dl.expired"},
         true},
        {"expired without a page",
         DownloadState::needsNewLink,
         10,
         FileCategory::other,
         false,
         "Link hết hạn",
         "f.bin — mở Mirelund để dán link mới, tải tiếp từ chỗ dở.",
         "",
         {"dl.expired"},
         false},
        {"failed",
         DownloadState::failed,
         10,
         FileCategory::other,
         false,
         "Tải lỗi",
         "f.bin: hỏng",
         "",
         {"dl.fail"},
         false},
        {"completed at the limit",
         DownloadState::completed,
         1'000'000'000,
         FileCategory::other,
         false,
         "Tải xong",
         "f.bin · 1000000000 b",
         "kesto.done",
         {"dl.done"},
         false},
        {"completed big video",
         DownloadState::completed,
         1'000'000'001,
         FileCategory::video,
         false,
         "Tải xong",
         "f.bin · 1000000001 b",
         "kesto.done",
         {"dl.done", "dl.big", "dl.video"},
         false},
        {"completed of unknown size",
         DownloadState::completed,
         std::nullopt,
         FileCategory::other,
         false,
         "Tải xong",
         "f.bin · 0 b",
         "kesto.done",
         {"dl.done"},
         false},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        ScopedSpool spool(h.dir.path() / "spool");
        DownloadItem item = h.item("f.bin", c.state);
        item.totalBytes = c.total;
        item.category = c.category;
        item.errorMessage =
            c.state == DownloadState::failed ? std::optional<std::string>("hỏng") : std::nullopt;
        if (c.page) {
            item.sourcePage = Url::parse("http://127.0.0.1/page");
        }
        AppModel& model = h.build({item});
        Steps steps;
        steps.install(model);
        const int badgeUpdates = h.desktop.badgeUpdates;
        model.afterDownload().finished(item);
        h.loop.runPending();
        EXPECT_EQ(h.desktop.badgeUpdates, badgeUpdates + 1) << c.name;
        ASSERT_EQ(h.desktop.notifications.size(), 1u) << c.name;
        const auto& note = h.desktop.notifications[0];
        EXPECT_EQ(note.title, c.title) << c.name;
        EXPECT_EQ(note.body, c.body) << c.name;
        EXPECT_EQ(note.category, c.notificationCategory) << c.name;
        EXPECT_EQ(note.key, item.id.string()) << c.name;
        EXPECT_EQ(note.userInfo.at("id"), item.id.string()) << c.name;
        for (const char* event : {"dl.done", "dl.big", "dl.video", "dl.fail", "dl.expired"}) {
            const bool expected = std::find_if(c.usage.begin(), c.usage.end(), [&](const char* e) {
                                      return std::string(e) == event;
                                  }) != c.usage.end();
            EXPECT_EQ(counted(h, event), expected ? 1 : 0) << c.name << " " << event;
        }
        const auto tasks = Bridge::takeTasks();
        if (c.refreshTask) {
            ASSERT_EQ(tasks.size(), 1u) << c.name;
            EXPECT_EQ(tasks[0], (Bridge::Task{"refresh", item.id.string(), "http://127.0.0.1/page",
                                              "f.bin", 10}));
        } else {
            EXPECT_TRUE(tasks.empty()) << c.name;
        }
    }
}

// Only the toast that said the download had started goes when it completes.
TEST(AppModelFinished, CompletionClearsTheStartedToastOnly) {
    for (const std::string shown : {"Đã bắt đầu tải.", "Something else"}) {
        ModelHarness h;
        DownloadItem item = h.item("f.bin", DownloadState::completed);
        AppModel& model = h.build({item});
        Steps steps;
        steps.install(model);
        model.toasts().say(Toast::Kind::ok, shown);
        model.afterDownload().finished(item);
        h.loop.runPending();
        EXPECT_EQ(model.toasts().toast().has_value(), shown != "Đã bắt đầu tải.");
        // Its timer is gone too: a later toast keeps its full time.
        model.toasts().say(Toast::Kind::ok, "later");
        h.loop.advance(5s);
        EXPECT_EQ(toastText(model), "later");
    }
}

// A badly named archive: named first, then unpacked under its new name; the
// extraction toast replaces the naming toast.
TEST(AppModelFinished, NamingThenExtraction) {
    const std::string ugly = "3f9a8b7c6d5e4f3a2b1c.zip";
    ASSERT_TRUE(SmartNamer::looksUgly(ugly));
    struct Case {
        const char* name;
        bool smartNames;
        bool autoExtract;
        std::optional<std::string> suggestion;
        bool extractionWorks;
        std::vector<std::string> asked;
        std::string finalName;
        std::vector<std::string> extracted;
        std::string toast;
    };
    const std::vector<Case> cases = {
        {"both",
         true,
         true,
         "Quarterly Report",
         true,
         {ugly},
         "Quarterly Report.zip",
         {"Quarterly Report.zip"},
         "Đã giải nén Quarterly Report.zip → out"},
        {"naming only",
         true,
         false,
         "Quarterly Report",
         true,
         {ugly},
         "Quarterly Report.zip",
         {},
         "AI đã đặt tên: Quarterly Report.zip"},
        {"no suggestion",
         true,
         true,
         std::nullopt,
         true,
         {ugly},
         ugly,
         {ugly},
         "Đã giải nén " + ugly + " → out"},
        {"naming off",
         false,
         true,
         "Quarterly Report",
         false,
         {},
         ugly,
         {ugly},
         "Không giải nén được " + ugly + ": Tệp nén hỏng hoặc có mật khẩu."},
        {"nothing on", false, false, "Quarterly Report", true, {}, ugly, {}, "<none>"},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        KestoSettings settings = h.settings();
        settings.smartNames = c.smartNames;
        settings.autoExtract = c.autoExtract;
        DownloadItem item = h.item(ugly, DownloadState::completed);
        fs::create_directories(h.downloads());
        std::ofstream(item.destinationURL()) << "zip";
        AppModel& model = h.build({item}, settings);
        Steps steps;
        steps.suggestion = c.suggestion;
        if (c.extractionWorks) {
            steps.extracted = h.downloads() / "out";
        } else {
            steps.extracted =
                std::unexpected(PostActions::Error{1, "Tệp nén hỏng hoặc có mật khẩu."});
        }
        steps.install(model);
        model.afterDownload().postProcess(item);
        h.loop.runPending();
        EXPECT_EQ(steps.asked, c.asked) << c.name;
        EXPECT_EQ(model.item(item.id)->fileName, c.finalName) << c.name;
        EXPECT_TRUE(fs::exists(h.downloads() / c.finalName)) << c.name;
        std::vector<std::string> extracted;
        for (const auto& file : steps.extractedFiles) {
            EXPECT_EQ(file.parent_path(), h.downloads()) << c.name;
            extracted.push_back(file.filename().string());
        }
        EXPECT_EQ(extracted, c.extracted) << c.name;
        EXPECT_EQ(toastText(model), c.toast) << c.name;
    }
}

TEST(AppModelFinished, KeepOldNameRenamesBack) {
    const std::string ugly = "3f9a8b7c6d5e4f3a2b1c.pdf";
    ModelHarness h;
    DownloadItem item = h.item(ugly, DownloadState::completed);
    fs::create_directories(h.downloads());
    std::ofstream(item.destinationURL()) << "pdf";
    AppModel& model = h.build({item});
    Steps steps;
    steps.suggestion = "Quarterly Report";
    steps.install(model);
    model.afterDownload().postProcess(item);
    h.loop.runPending();
    ASSERT_EQ(model.item(item.id)->fileName, "Quarterly Report.pdf");
    ASSERT_TRUE(model.toasts().toast());
    EXPECT_EQ(model.toasts().toast()->actionTitle, "Giữ tên cũ");
    // No time limit.
    h.loop.advance(1h);
    ASSERT_TRUE(model.toasts().toast());
    model.toasts().toastAction();
    EXPECT_EQ(model.item(item.id)->fileName, ugly);
    EXPECT_TRUE(fs::exists(item.destinationURL()));
}

TEST(AppModelFinished, BadgeCountsWorkingAndQueuedItems) {
    ModelHarness h;
    std::vector<DownloadItem> items;
    for (auto state : {DownloadState::queued, DownloadState::queued, DownloadState::queued,
                       DownloadState::paused, DownloadState::completed, DownloadState::failed}) {
        items.push_back(h.item("f" + std::to_string(items.size()), state));
    }
    AppModel& model = h.build(items);
    model.afterDownload().updateDockBadge();
    EXPECT_EQ(h.desktop.badge, 3);
    for (int i = 0; i < 3; ++i) {
        h.manager().pause(items[static_cast<size_t>(i)].id, false);
    }
    model.afterDownload().updateDockBadge();
    EXPECT_EQ(h.desktop.badge, std::nullopt);
}

TEST(AppModelFinished, NotificationAnswers) {
    ModelHarness h;
    DownloadItem done = h.item("done.bin", DownloadState::completed);
    AppModel& model = h.build({done});
    const std::string fresh = Uuid::make().string();
    using Answer = DesktopServices::NotificationAnswer;

    // "Tải" adds the copied link without a window.
    model.handleNotification(Answer{
        "kesto.download", "kesto.clip", {{"url", "http://127.0.0.1/copied.bin"}, {"id", fresh}}});
    model.handleNotification(Answer{"kesto.download", "kesto.clip", {{"url", "no link"}}});
    EXPECT_EQ(test::answerProbes(h), std::vector<std::string>{"http://127.0.0.1/copied.bin"});
    EXPECT_EQ(counted(h, "add.clip"), 1);
    EXPECT_EQ(h.desktop.raises, 0);

    // The folder button shows the file of a listed item only.
    model.handleNotification(Answer{"kesto.reveal", "kesto.done", {{"id", done.id.string()}}});
    model.handleNotification(Answer{"kesto.reveal", "kesto.done", {{"id", fresh}}});
    model.handleNotification(Answer{"kesto.reveal", "kesto.done", {{"id", "nope"}}});
    EXPECT_EQ(h.desktop.revealed, std::vector<fs::path>{done.destinationURL()});

    // A click raises the window, selects the identifier (even of no item)
    // and opens the add sheet with the link.
    model.handleNotification(
        Answer{"default", "kesto.clip", {{"url", "http://127.0.0.1/x"}, {"id", fresh}}});
    EXPECT_EQ(h.desktop.raises, 1);
    EXPECT_EQ(model.ui().selection(), Uuid::parse(fresh));
    ASSERT_TRUE(model.ui().addSheet());
    EXPECT_EQ(model.ui().addSheet()->text, "http://127.0.0.1/x");
    EXPECT_FALSE(model.ui().addSheet()->fromClipboard);
}

}  // namespace
}  // namespace kesto
