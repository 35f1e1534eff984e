#include <gtest/gtest.h>

#include "app/base/app_identity.h"
#include "app/base/display_locale.h"
#include "app/boot/tray_icon.h"
#include "app/kit/fmt.h"
#include "app/model/app_intents.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

TEST(AppIntents, StatusCountsOnlyActiveItems) {
    struct Case {
        std::vector<DownloadState> states;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {{}, "Không có tệp nào đang tải."},
        {{DownloadState::paused, DownloadState::paused}, "Không có tệp nào đang tải."},
        {{DownloadState::failed, DownloadState::completed}, "Không có tệp nào đang tải."},
        {{DownloadState::queued, DownloadState::queued, DownloadState::queued},
         "Đang tải 2 tệp, tốc độ "},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        KestoSettings settings = h.settings();
        settings.maxConcurrent = 2;
        std::vector<DownloadItem> items;
        for (size_t i = 0; i < c.states.size(); ++i)
            items.push_back(h.item("f" + std::to_string(i) + ".zip", c.states[i]));
        AppModel& model = h.build(items, settings);
        h.loop.advance(std::chrono::seconds(2));
        const auto answer = AppIntents::status(model);
        EXPECT_EQ(answer.code, 0);
        EXPECT_TRUE(answer.text.starts_with(c.prefix)) << answer.text;
        // The tray's label follows the same rule.
        TrayIcon tray(model, {});
        EXPECT_EQ(tray.label().startsWith(QStringLiteral("↓ ")), c.prefix.starts_with("Đang"));
        tray.setBadge(3);
        EXPECT_TRUE(tray.toolTip().endsWith(QStringLiteral("Hàng chờ: 3")))
            << tray.toolTip().toStdString();
    }
}

TEST(AppIntents, StatusAndTrayWriteTheSpeedAsTheWindowDoes) {
    ModelHarness h;
    ScopedLanguage english{Language::english};
    DownloadItem item = h.item("big.iso", DownloadState::queued);
    item.totalBytes = 10'000'000'000;
    item.segments = {Segment{0, 9'999'999'999, 0}};
    AppModel& model = h.build({item});
    h.loop.runPending();
    auto downloader = h.factory->of(item.id);
    ASSERT_TRUE(downloader);
    // 2.5 MB in one second: the window's text is "2.5 MB/s".
    DownloadItem now = downloader->item;
    now.state = DownloadState::downloading;
    now.segments[0].received = 2'500'000;
    downloader->report(now, 2'500'000);
    h.loop.advance(std::chrono::seconds(1));
    const std::string speed = DisplayLocale::speed(model.manager().totalSpeed());
    ASSERT_EQ(speed, Fmt::speed(model.manager().totalSpeed()));
    EXPECT_NE(speed, "0 KB/s");
    EXPECT_EQ(AppIntents::status(model).text, L("Đang tải %@ tệp, tốc độ %@.", 1, speed));
    TrayIcon tray(model, {});
    EXPECT_EQ(tray.label().toStdString(), "↓ " + speed);
}

// A download that only waits out a back-off before its next attempt holds no
// slot and fetches nothing: the status tells it apart.
TEST(AppIntents, StatusTellsDownloadsWaitingToRetryApart) {
    ModelHarness h;
    KestoSettings settings = h.settings();
    settings.maxConcurrent = 1;
    const DownloadItem a = h.item("a.zip", DownloadState::queued);
    const DownloadItem b = h.item("b.zip", DownloadState::queued);
    AppModel& model = h.build({a, b}, settings);
    auto run = h.factory->of(a.id);
    ASSERT_TRUE(run);
    run->report(run->with(DownloadState::downloading), 0, RunReport::Wait::backoff);
    h.loop.runPending();
    ASSERT_EQ(h.factory->madeFor(b.id), 1u);
    const std::string speed = DisplayLocale::speed(model.manager().totalSpeed());
    EXPECT_EQ(AppIntents::status(model).text,
              L("Đang tải %@ tệp, tốc độ %@; %@ tệp đang chờ thử lại.", 1, speed, 1));
    model.manager().pause(b.id, false);
    h.loop.runPending();
    EXPECT_EQ(AppIntents::status(model).text,
              L("Không có tệp nào đang tải; %@ tệp đang chờ thử lại.", 1));
    // Nor does the tray say that something downloads.
    TrayIcon tray(model, {});
    EXPECT_EQ(tray.label(), AppIdentity::visibleName());
}

TEST(AppIntents, PauseResumeAndFailedAdds) {
    ModelHarness h;
    AppModel& model = h.build({h.item("a.zip", DownloadState::queued)});
    EXPECT_EQ(AppIntents::pauseAll(model).text, "Đã dừng mọi lượt tải.");
    EXPECT_EQ(model.manager().items()[0].state, DownloadState::paused);
    EXPECT_EQ(AppIntents::resumeAll(model).text, "Đang tải tiếp.");
    EXPECT_NE(model.manager().items()[0].state, DownloadState::paused);

    std::vector<AppIntents::Answer> answers;
    const std::pair<const char*, const char*> verbs[] = {{"add", "ftp://127.0.0.1/x.zip"},
                                                         {"add", "http:///a.zip"},
                                                         {"add", "nonsense"},
                                                         {"bogus", ""}};
    for (const auto& [verb, argument] : verbs)
        AppIntents::perform(model, verb, argument,
                            [&](AppIntents::Answer a) { answers.push_back(a); });
    h.loop.runPending();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].code, 1);
    EXPECT_EQ(answers[0].text, "Không tải được: Chỉ tải được link http/https.");
    // A link without a host is no link, not one to the host "a.zip".
    EXPECT_EQ(answers[1].code, 1);
    EXPECT_EQ(answers[1].text, "Không tải được: Chỉ tải được link http/https.");
    EXPECT_EQ(answers[2].code, 1);
    EXPECT_EQ(answers[3].code, 1);
}

// A probe that waits its turn behind many others on a server that never
// answers can outlast the client's wait. Before the client gives up, it hears
// that the link is listed and still being probed, once; the probe's own
// outcome later answers nobody.
TEST(AppIntents, AnAddStillProbingIsAnsweredBeforeTheClientGivesUp) {
    ModelHarness h;
    AppModel& model = h.build();
    std::vector<AppIntents::Answer> answers;
    AppIntents::perform(model, "add", "http://127.0.0.1/slow.bin",
                        [&](AppIntents::Answer a) { answers.push_back(a); });
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 1u);
    h.loop.advance(std::chrono::seconds(99));
    EXPECT_TRUE(answers.empty());
    h.loop.advance(std::chrono::seconds(1));
    // Said once the list holding the item is on disk.
    for (int i = 0; i < 50 && answers.empty(); ++i) {
        h.store->flush();
        h.loop.advance(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].code, 0);
    EXPECT_EQ(answers[0].text,
              "Link đã vào danh sách và vẫn đang được dò — máy chủ chưa trả lời; "
              "kết quả sẽ hiện trong cửa sổ.");
    ASSERT_EQ(model.manager().items().size(), 1u);

    h.prober->succeed(0, test::probed(1000, "slow.bin"));
    for (int i = 0; i < 20; ++i) {
        h.store->flush();
        h.loop.advance(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answers.size(), 1u);

    // An add whose probe answers in time is answered by it, and only so.
    answers.clear();
    AppIntents::perform(model, "add", "http://127.0.0.1/quick.bin",
                        [&](AppIntents::Answer a) { answers.push_back(a); });
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 2u);
    h.prober->succeed(1, test::probed(1000, "quick.bin"));
    for (int i = 0; i < 1100; ++i) {
        h.store->flush();
        h.loop.advance(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].text, "Đã thêm, đang tải.");
}

}  // namespace
}  // namespace kesto
