#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/model/after_download.h"
#include "app/model/linux_desktop.h"
#include "app/model/scheduler.h"
#include "app/model/toasts.h"
#include "stand_ins.h"
#include "support/model_harness.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

using nlohmann::json;

// The key does double duty: it decides which earlier notification is replaced, and as "id" in the
// user info it comes back with the answer, so a handler can tell which item was meant.
DesktopServices::Notification done(const std::string& key, const std::string& body) {
    return {key, "Tải xong", body, "kesto.done", {{"id", key}}, true};
}

TEST(LinuxDesktopDbus, NotificationsCarryActionsReplaceByKeyAndAnswer) {
    ScopedLanguage language{Language::vietnamese};
    StandIns stand;
    auto bus = QDBusConnection::sessionBus();
    LinuxDesktop desktop(bus, bus);
    std::vector<DesktopServices::NotificationAnswer> answers;
    desktop.setAnswerHandler([&](const auto& answer) { answers.push_back(answer); });

    desktop.postNotification(done("A1", "a<b>&c.zip — 1 MB"));
    auto notified = stand.await("Notify");
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0]["summary"], "Tải xong");
    // The sender users read, not the command's name.
    EXPECT_EQ(notified[0]["app"], "Mirelund");
    // The server speaks markup, so the file name's brackets are escaped.
    EXPECT_EQ(notified[0]["body"], "a&lt;b&gt;&amp;c.zip — 1 MB");
    // Zero in the Notifications protocol means a new notification rather than a replacement.
    EXPECT_EQ(notified[0]["replaces"], 0);
    // The protocol's action list is flat and alternates identifier and label, so these four
    // strings are two actions; "default" is a click on the notification itself and needs no label.
    EXPECT_EQ(notified[0]["actions"],
              json::array({"default", "", "kesto.reveal", "Hiện trong thư mục"}));
    // The server chose this id; it is compared with "replaces" further down and names the
    // notification whose button is pressed.
    const uint32_t first = notified[0]["id"];

    desktop.postNotification({"C1",
                              "Link",
                              "https://a.org/f.zip",
                              "kesto.clip",
                              {{"id", "C1"}, {"url", "https://a.org/f.zip"}},
                              true});
    // With an empty category only the default action remains, as the third notification's list
    // shows.
    desktop.postNotification({"F1", "Lỗi", "x", "", {{"id", "F1"}}, false});
    notified = stand.await("Notify", 3);
    ASSERT_EQ(notified.size(), 3u);
    EXPECT_EQ(notified[1]["actions"], json::array({"default", "", "kesto.download", "Tải"}));
    EXPECT_EQ(notified[2]["actions"], json::array({"default", ""}));

    // A newer notification about the same item replaces the older one.
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
    // The id to replace comes back in the reply to the first Notify, which can arrive after the
    // call was logged; the pause above keeps the event loop turning for it.
    desktop.postNotification(done("A1", "again"));
    notified = stand.await("Notify", 4);
    ASSERT_EQ(notified.size(), 4u);
    EXPECT_EQ(notified[3]["replaces"], first);

    stand.invoke(first, "kesto.reveal");
    stand.invoke(notified[1]["id"], "kesto.download");
    stand.invoke(9999, "default");  // not ours
    ASSERT_TRUE(waitUntil([&] { return answers.size() >= 2; }));
    // A predicate that is always false makes waitUntil a plain pause that still handles events, so
    // an answer wrongly passed on for id 9999 would arrive before the count is checked.
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].action, "kesto.reveal");
    EXPECT_EQ(answers[0].category, "kesto.done");
    EXPECT_EQ(answers[0].userInfo.at("id"), "A1");
    EXPECT_EQ(answers[1].action, "kesto.download");
    EXPECT_EQ(answers[1].userInfo.at("url"), "https://a.org/f.zip");
}

// The server's capabilities are asked without waiting, once per server: with
// no server on the bus, posting never waits on it, and a server that starts
// later is asked afresh and shows what is posted from then on.
TEST(LinuxDesktopDbus, CapabilitiesAreAskedOncePerServer) {
    auto bus = QDBusConnection::sessionBus();
    // Built before any StandIns exists, so the first fifty posts find no notification server.
    LinuxDesktop desktop(bus, bus);
    for (int n = 0; n < 50; ++n)
        desktop.postNotification(done("N" + std::to_string(n), "early.zip"));
    waitUntil([] { return false; }, std::chrono::milliseconds(300));

    StandIns stand;
    // The condition itself posts on every poll, about every 10 ms, until one notification is
    // logged. A single post could come before the server is up and never be shown.
    ASSERT_TRUE(waitUntil([&] {
        desktop.postNotification(done("L", "a<b>.zip"));
        return !stand.calls("Notify").empty();
    }));
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    for (int n = 0; n < 5; ++n)
        desktop.postNotification(done("M" + std::to_string(n), "b.zip"));
    // At least one "L" plus the five "M" posts make six. Several "L" posts may have got through,
    // hence the lower bound rather than an exact count.
    const auto notified = stand.await("Notify", 6);
    ASSERT_GE(notified.size(), 6u);
    EXPECT_EQ(notified[0]["body"], "a&lt;b&gt;.zip");
    for (const auto& note : notified)
        EXPECT_NE(note["body"], "early.zip");
    EXPECT_EQ(stand.calls("GetCapabilities").size(), 1u);
}

// Both buttons speak the session's language.
TEST(LinuxDesktopDbus, ActionButtonsFollowTheInterfaceLanguage) {
    struct Case {
        Language language;
        const char* reveal;
        const char* download;
    };
    const Case cases[] = {
        {Language::vietnamese, "Hiện trong thư mục", "Tải"},
        {Language::english, "Show in Folder", "Download"},
    };
    StandIns stand;
    auto bus = QDBusConnection::sessionBus();
    LinuxDesktop desktop(bus, bus);
    size_t posted = 0;
    for (const Case& c : cases) {
        ScopedLanguage language{c.language};
        desktop.postNotification(done("D" + std::to_string(posted), "a.zip"));
        desktop.postNotification({"C" + std::to_string(posted),
                                  "Link",
                                  "https://a.org/f.zip",
                                  "kesto.clip",
                                  {{"url", "https://a.org/f.zip"}},
                                  false});
        posted += 2;
        const auto notified = stand.await("Notify", posted);
        ASSERT_EQ(notified.size(), posted);
        EXPECT_EQ(notified[posted - 2]["actions"],
                  json::array({"default", "", "kesto.reveal", c.reveal}));
        EXPECT_EQ(notified[posted - 1]["actions"],
                  json::array({"default", "", "kesto.download", c.download}));
    }
}

TEST(LinuxDesktopDbus, RevealBadgeAndSuspend) {
    StandIns stand;
    auto bus = QDBusConnection::sessionBus();
    LinuxDesktop desktop(bus, bus);
    test::TempDir dir;
    // The space in the name shows that the path is percent-encoded into the URI, as "a%20b.zip".
    const auto file = dir.path() / "a b.zip";
    std::ofstream(file) << "x";

    desktop.reveal(file);
    auto shown = stand.await("ShowItems");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["uris"], json::array({"file://" + dir.path().string() + "/a%20b.zip"}));

    desktop.setBadge(3, 0.5);
    desktop.setBadge(std::nullopt, std::nullopt);
    auto badges = stand.await("LauncherEntry.Update", 2);
    ASSERT_EQ(badges.size(), 2u);
    EXPECT_EQ(badges[0]["app"], "application://kesto.desktop");
    EXPECT_EQ(badges[0]["count"], 3);
    EXPECT_EQ(badges[0]["countVisible"], true);
    EXPECT_EQ(badges[1]["countVisible"], false);

    desktop.suspend();
    auto suspended = stand.await("Suspend");
    // No wait is needed here: Suspend is sent only after CanSuspend was answered, so once the
    // former is logged the latter is too.
    EXPECT_EQ(stand.calls("CanSuspend").size(), 1u);
    ASSERT_EQ(suspended.size(), 1u);
    EXPECT_EQ(suspended[0]["interactive"], false);
}

// Services that take calls and never answer: posting notifications and
// asking to sleep return at once, and the notifications still go out, in
// order, once asking for the server's capabilities has timed out.
TEST(LinuxDesktopDbus, ServicesThatNeverAnswerCostTheCallerNothing) {
    StandIns stand(StandIns::Answers::never);
    auto bus = QDBusConnection::sessionBus();
    LinuxDesktop desktop(bus, bus);
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        desktop.postNotification(done("N" + std::to_string(i), "f" + std::to_string(i) + ".zip"));
    desktop.suspend();
    // Covers only the five posts and the suspend request; the waiting for timeouts happens later,
    // inside await.
    const auto spent = std::chrono::steady_clock::now() - began;
    EXPECT_LT(spent, std::chrono::milliseconds(250));

    const auto notified = stand.await("Notify", 5);
    ASSERT_EQ(notified.size(), 5u);
    for (size_t i = 0; i < notified.size(); ++i)
        EXPECT_EQ(notified[i]["body"], "f" + std::to_string(i) + ".zip");
    EXPECT_EQ(stand.calls("GetCapabilities").size(), 1u);
    EXPECT_EQ(stand.await("CanSuspend").size(), 1u);
    // With no answer to CanSuspend, nothing goes further.
    waitUntil([] { return false; }, std::chrono::milliseconds(2500));
    EXPECT_TRUE(stand.calls("Suspend").empty());
}

// A download that finishes: the model posts "Tải xong" with the reveal
// button through the real bus, and pressing it selects the file through
// FileManager1.
TEST(LinuxDesktopDbus, FinishedDownloadNotifiesAndRevealsThroughTheFileManager) {
    StandIns stand;
    auto bus = QDBusConnection::sessionBus();
    LinuxDesktop desktop(bus, bus);
    test::ModelHarness h;
    // Set before build so that the model uses the real bus. The desktop is declared before the
    // harness and therefore outlives the model that refers to it.
    h.desktopOverride = &desktop;
    auto a = h.item("report.pdf", DownloadState::queued);
    AppModel& model = h.build({a});
    desktop.setAnswerHandler([&](const auto& answer) { model.handleNotification(answer); });
    h.manager().setOnFinished(
        [&](const DownloadItem& item) { model.afterDownload().finished(item); });
    // Moves the harness clock so the queued item is started and the factory has a downloader for
    // it.
    h.loop.advance(std::chrono::seconds(2));
    auto downloader = h.factory->of(a.id);
    ASSERT_NE(downloader, nullptr);
    // The harness downloader is told to report completion, so the test writes the file itself,
    // with the same 1000 bytes it reports.
    std::ofstream(h.downloads() / "report.pdf") << std::string(1000, 'x');
    downloader->report(downloader->with(DownloadState::completed, 1000));
    h.loop.runPending();

    auto notified = stand.await("Notify");
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0]["summary"], "Tải xong");
    EXPECT_EQ(notified[0]["actions"],
              json::array({"default", "", "kesto.reveal", "Hiện trong thư mục"}));
    stand.invoke(notified[0]["id"], "kesto.reveal");
    auto shown = stand.await("ShowItems");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["uris"], json::array({"file://" + (h.downloads() / "report.pdf").string()}));
}

// The when-done "sleep" through the real bus: one Suspend after the
// countdown, none when "Huỷ" is pressed.
TEST(LinuxDesktopDbus, SleepWhenDoneSuspendsOnceUnlessCancelled) {
    for (bool cancel : {false, true}) {
        // Created anew in each pass, so the log starts empty and the Suspend count belongs to that
        // pass alone.
        StandIns stand;
        auto bus = QDBusConnection::sessionBus();
        LinuxDesktop desktop(bus, bus);
        test::ModelHarness h;
        h.desktopOverride = &desktop;
        auto a = h.item("a.zip", DownloadState::queued);
        KestoSettings settings = h.settings();
        settings.whenDone = "sleep";
        h.build({a}, settings);
        Scheduler scheduler(*h.model);
        scheduler.start();
        h.loop.advance(std::chrono::seconds(2));
        auto downloader = h.factory->of(a.id);
        ASSERT_NE(downloader, nullptr);
        downloader->report(downloader->with(DownloadState::completed, 1000));
        h.loop.runPending();
        h.loop.advance(std::chrono::seconds(2));
        ASSERT_TRUE(h.model->toasts().toast());
        if (cancel)
            h.model->toasts().toastAction();
        // Forty steps of one second on the harness clock carry the loop past the countdown without
        // really waiting.
        for (int i = 0; i < 40; ++i)
            h.loop.advance(std::chrono::seconds(1));
        // The bus needs real time after the harness clock has run: CanSuspend must be answered
        // before Suspend goes out, and in the cancelled pass a stray call gets the chance to show
        // up.
        waitUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(stand.calls("Suspend").size(), cancel ? 0u : 1u) << "cancel " << cancel;
    }
}

}  // namespace
}  // namespace kesto
