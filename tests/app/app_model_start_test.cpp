#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>

#include "app/model/clipboard_watcher.h"
#include "app/model/intake.h"
#include "app/model/interface_state.h"
#include "app_model_steps.h"
#include "core/model/crash_watch.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "support/time_scale.h"

namespace kesto {
namespace {

using test::answerProbes;
using test::counted;
using test::ModelHarness;
using test::ScopedSpool;
using test::toastText;

struct Launch {
    int notch = 0;
    int basket = 0;
    int installs = 0;

    void wire(AppModel& model) {
        model.setViewHooks({[this] { ++notch; }, [this] { ++basket; }, nullptr});
        AppModel::Helpers helpers;
        helpers.installHosts = [this] {
            ++installs;
            return std::vector<std::string>{"Chrome", "Firefox"};
        };
        model.setHelpers(std::move(helpers));
    }
};

TEST(AppModelStart, LaunchWiring) {
    for (const bool basket : {true, false}) {
        ModelHarness h;
        ScopedSpool spool(h.dir.path() / "spool");
        Bridge::Request request;
        request.kind = "add";
        request.items =
            std::vector<Bridge::Link>{Bridge::Link{"http://127.0.0.1/inbox.bin", {}, {}, {}, {}}};
        ASSERT_TRUE(Bridge::post(request));
        h.defaults.set("QKSettingsTab", Json(3));
        if (basket) {
            h.defaults.set("dropBasket", Json(true));
        }
        KestoSettings settings = h.settings();
        settings.watchClipboard = false;
        settings.shareUsage = basket;
        DownloadItem queued = h.item("q.bin");
        AppModel& model = h.build({queued}, settings);
        Launch launch;
        launch.wire(model);
        const int badges = h.desktop.badgeUpdates;
        model.start();

        EXPECT_FALSE(h.defaults.value("QKSettingsTab"));
        EXPECT_EQ(launch.basket, basket ? 1 : 0);
        EXPECT_EQ(launch.notch, 1);
        EXPECT_EQ(h.usage.enabled(), basket);
        // Counting follows the setting; with it off not even the day is kept.
        EXPECT_EQ(h.defaults.value(std::string(UsageCounter::daysKey)).has_value(), basket);
        EXPECT_EQ(h.defaults.boolean(CrashWatch::runActiveKey), true);
        ASSERT_TRUE(model.clipboard());
        EXPECT_FALSE(model.clipboard()->enabled());
        EXPECT_EQ(h.desktop.badgeUpdates, badges + 1);
        EXPECT_EQ(h.desktop.badge, 1);
        EXPECT_EQ(model.ui().connectedBrowsers(), (std::vector<std::string>{"Chrome", "Firefox"}));
        EXPECT_EQ(answerProbes(h), std::vector<std::string>{"http://127.0.0.1/inbox.bin"});

        // Finished downloads now reach the model, and notification answers too.
        auto downloader = h.factory->of(queued.id);
        ASSERT_TRUE(downloader);
        downloader->report(downloader->with(DownloadState::completed, 1000), 1000);
        h.loop.runPending();
        ASSERT_FALSE(h.desktop.notifications.empty());
        EXPECT_EQ(h.desktop.notifications.back().title, "Tải xong");
        ASSERT_TRUE(h.desktop.answer);
        h.desktop.answer({"default", "kesto.done", {{"id", queued.id.string()}}});
        EXPECT_EQ(h.desktop.raises, 1);
        EXPECT_EQ(model.ui().selection(), queued.id);
    }
}

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Opens the add sheet with the clipboard's links, which are found off the
// main thread, and waits (bounded) for the sheet to be asked for.
void showAddFromClipboard(AppModel& model) {
    const auto before = model.ui().addSheet();
    model.intake().showAdd();
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(20));
    while ((!model.ui().addSheet() || (before && model.ui().addSheet()->id == before->id)) &&
           std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(model.ui().addSheet()) << "no add sheet was asked for";
}

TEST(AppModelStart, AddSheetAndPasteFromTheClipboard) {
    ModelHarness h;
    AppModel& model = h.build();
    model.intake().showAdd("typed");
    ASSERT_TRUE(model.ui().addSheet());
    EXPECT_EQ(model.ui().addSheet()->text, "typed");
    EXPECT_FALSE(model.ui().addSheet()->fromClipboard);
    const Uuid first = model.ui().addSheet()->id;

    showAddFromClipboard(model);
    EXPECT_EQ(model.ui().addSheet()->text, "");
    EXPECT_FALSE(model.ui().addSheet()->fromClipboard);
    EXPECT_NE(model.ui().addSheet()->id, first);
    model.intake().addFromClipboard();
    EXPECT_EQ(toastText(model), "Trong bộ nhớ tạm không có link nào.");
    EXPECT_EQ(counted(h, "add.clip"), 0);

    h.desktop.copy("see http://127.0.0.1/a.bin and https://127.0.0.1/b.bin");
    showAddFromClipboard(model);
    EXPECT_EQ(model.ui().addSheet()->text, "http://127.0.0.1/a.bin\nhttps://127.0.0.1/b.bin");
    EXPECT_TRUE(model.ui().addSheet()->fromClipboard);
    model.intake().addFromClipboard();
    EXPECT_EQ(answerProbes(h),
              (std::vector<std::string>{"http://127.0.0.1/a.bin", "https://127.0.0.1/b.bin"}));
    EXPECT_EQ(counted(h, "add.clip"), 1);
    EXPECT_EQ(toastText(model), "Đã thêm 2 tệp vào hàng đợi.");
}

// A list whose every entry lost a field beside a good backup: the backup is
// loaded, the user is told once, and the damaged bytes are kept aside.
// A clipboard of 50,000 links, as copied from a list or a page: the watch
// that sees it and the add sheet asked for with it cost the main thread a
// frame's time or less; they used to freeze the window for seconds.
TEST(AppModelStart, ALargeClipboardCostsTheMainThreadLittle) {
    ModelHarness h;
    KestoSettings settings = h.settings();
    settings.watchClipboard = true;
    AppModel& model = h.build({}, settings);
    model.start();
    h.loop.runPending();
    std::string text;
    for (int n = 0; n < 50'000; ++n) {
        text += "https://127.0.0.1:9/d/archive-" + std::to_string(n) + ".zip\n";
    }
    h.desktop.copy(text);
    const size_t notes = h.desktop.notifications.size();
    double cpu = threadCpuMs();
    h.loop.advance(std::chrono::seconds(1));
    EXPECT_LT(threadCpuMs() - cpu, test::scaled(100.0)) << "the clipboard watch";
    ASSERT_EQ(h.desktop.notifications.size(), notes + 1);
    EXPECT_EQ(h.desktop.notifications.back().body, "https://127.0.0.1:9/d/archive-0.zip");

    cpu = threadCpuMs();
    model.intake().showAdd();
    EXPECT_LT(threadCpuMs() - cpu, test::scaled(100.0)) << "asking for the add sheet";
    showAddFromClipboard(model);
    const std::string& shown = model.ui().addSheet()->text;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 49'999);
    EXPECT_TRUE(shown.ends_with("/archive-49999.zip"));
    EXPECT_TRUE(model.ui().addSheet()->fromClipboard);

    // A sheet asked for while the clipboard is read is the one that stays.
    model.intake().showAdd();
    model.ui().setAddSheet(InterfaceState::AddRequest{Uuid::make(), "https://", false});
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(20));
    while (h.background.running() > 0 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(model.ui().addSheet()->text, "https://");
}

TEST(AppModelStart, ADamagedListIsToldOnceAndTheBackupLoaded) {
    // Entries that do not read, and a file cut to no bytes: a save never
    // leaves one, so it is damage as well.
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "no bytes" : "entries that do not read");
        ModelHarness h;
        const std::vector<DownloadItem> kept = {h.item("a.bin", DownloadState::paused),
                                                h.item("b.bin", DownloadState::paused)};
        {
            ItemStore scratch(h.dir.path() / "scratch.json");
            scratch.save(kept);
            scratch.flush();
        }
        std::ifstream in(h.dir.path() / "scratch.json", std::ios::binary);
        const std::string good((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        ASSERT_NE(good.find("\"state\""), std::string::npos);
        std::string damaged = good;
        for (size_t at = damaged.find("\"state\""); at != std::string::npos;
             at = damaged.find("\"state\"", at)) {
            damaged.replace(at, 7, "\"stage\"");
        }
        if (empty) {
            damaged.clear();
        }
        std::ofstream(h.itemsFile().string() + ".bak", std::ios::binary) << good;
        std::ofstream(h.itemsFile(), std::ios::binary) << damaged;

        AppModel& model = h.build();
        model.start();
        EXPECT_EQ(h.manager().items().size(), kept.size());
        EXPECT_EQ(toastText(model), L("Danh sách tải bị hỏng: đã khôi phục những mục còn đọc được, "
                                      "bản hỏng được giữ lại bên cạnh."));
        // The copies aside are written by the store's own thread.
        h.manager().flush();
        EXPECT_TRUE(std::filesystem::exists(h.itemsFile().string() + ".corrupt"));

        // A clean start afterwards says nothing.
        h.model.reset();
        AppModel& again = h.build();
        again.start();
        EXPECT_EQ(h.manager().items().size(), kept.size());
        EXPECT_EQ(toastText(again), "<none>");
    }
}

}  // namespace
}  // namespace kesto
