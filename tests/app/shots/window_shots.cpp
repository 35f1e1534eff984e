/*
 * Pictures the main window at two sizes, scrolled to the end of its list, and empty. WindowScene
 * fills a harness with eight downloads in different states, then resumes some and sends reports
 * through their downloaders, so that the window shows speeds, a waiting item and a connection
 * problem. The free function shoot adds a selection, a hovered row and a toast, and settles what
 * moves before saving. A scene is declared before its window, so the model outlives it.
 */
#include <QApplication>

#include "app/model/interface_state.h"
#include "app/model/toasts.h"
#include "app/model/visible_list.h"
#include "app/window/download_list.h"
#include "app/window/download_list_model.h"
#include "app/window/download_list_view.h"
#include "app/window/main_window.h"
#include "app/window/toast_slot.h"
#include "shots/shots.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

// One list with every state a download can be in, two of them running.
struct WindowScene {
    test::ModelHarness h;
    // After the harness, so it wins over the harness's own language.
    ScopedLanguage language;
    std::vector<DownloadItem> items;
    // Positions in items, so they must follow the order in which build lists the downloads.
    static constexpr size_t kIso = 0, kPdf = 1, kDeb = 2, kMp3 = 3, kMkv = 4, kDone = 5,
                            kFailed = 6, kExpired = 7;

    explicit WindowScene(Language chosen) : language(chosen) {}

    DownloadItem make(const std::string& name, DownloadState state, double created,
                      std::optional<int64_t> total, int64_t received, int segments = 1) {
        auto made = h.item(name, state, created);
        made.totalBytes = total;
        made.acceptsRanges = segments > 1;
        const int64_t size = total.value_or(Segment::openEnd);
        // Without a total the part is the whole open range, so items of unknown size must keep to
        // one segment.
        const int64_t part = total ? size / segments : size;
        for (int i = 0; i < segments; ++i) {
            const int64_t start = i * part;
            // The last segment also takes what the division leaves over. For the ISO,
            // 5'900'000'000 / 8 gives parts of 737'500'000 bytes, the first from 0 to 737'499'999.
            const int64_t end = i + 1 == segments ? size - 1 : start + part - 1;
            // The received bytes are shared out evenly and capped at the segment's length:
            // 2'300'000'000 / 8 = 287'500'000 for each part of the ISO.
            const int64_t got = std::min<int64_t>(received / segments, end - start + 1);
            made.segments.push_back(Segment{start, end, got});
        }
        made.category = FileCategory::from(name);
        return made;
    }

    AppModel& build(bool empty = false) {
        if (!empty) {
            // Queue order: the three that run come first.
            items = {
                make("ubuntu-24.04.1-desktop-amd64.iso", DownloadState::paused, 100, 5'900'000'000,
                     2'300'000'000, 8),
                make("Báo cáo tài chính quý 3 — bản cuối.pdf", DownloadState::paused, 99,
                     40'000'000, 12'500'000, 1),
                make("setup-tools.deb", DownloadState::paused, 95, 84'000'000, 20'000'000, 1),
                make("podcast-tap-42.mp3", DownloadState::paused, 98, std::nullopt, 3'400'000, 1),
                make("phim-tai-lieu-4k-rat-dai-ten-tep-nay-se-bi-cat-o-giua.mkv",
                     DownloadState::paused, 97, std::nullopt, 0, 1),
                make("thu-vien.tar.gz", DownloadState::completed, 94, 128'000'000, 128'000'000, 1),
                make("hop-dong.docx", DownloadState::failed, 93, 2'000'000, 0, 1),
                make("bai-giang-tuan-5.mp4", DownloadState::needsNewLink, 92, 700'000'000,
                     310'000'000, 4),
            };
            items[kDone].completedAt = Date::fromUnix(1797422400);
            items[kFailed].errorMessage = "Không kết nối được máy chủ";
            items[kExpired].errorMessage =
                "Máy chủ từ chối (403) — link cần đăng nhập hoặc đã hết hạn";
            items[kPdf].sourcePage = Url::parse("https://127.0.0.1/bao-cao");
            items[kDeb].acceptsRanges = false;
        }
        AppModel& model = h.build(items);
        // The empty scene stops here, since the steps below index into items.
        if (empty) {
            return model;
        }
        // Three downloads run and report for a few seconds, so speeds exist.
        const std::vector<size_t> running = {kIso, kPdf, kDeb};
        for (size_t i : running) {
            h.manager().resume(items[i].id, false);
        }
        // Waits for a free place; and a new link still asks its server.
        h.manager().resume(items[kMkv].id, false);
        h.manager().add({.url = *Url::parse("http://127.0.0.1:1/anh-chup-man-hinh.png")},
                        [](AddResult) {});
        // Lets the resumed items start, so that the factory has their downloaders when the reports
        // begin.
        h.loop.runPending();
        for (int second = 1; second <= 3; ++second) {
            for (size_t i : running) {
                auto downloader = h.factory->of(items[i].id);
                if (!downloader) {
                    continue;
                }
                // Copied from the model, not from items, which keeps the starting figures. This
                // way each second adds to what the last report left.
                DownloadItem now = *model.item(items[i].id);
                now.state = DownloadState::downloading;
                const int64_t step = i == kIso ? 9'000'000 : (i == kPdf ? 1'200'000 : 450'000);
                for (Segment& s : now.segments) {
                    // Adds an eighth of the step to a segment but never more than its length. The
                    // ISO has eight segments, so 1'125'000 bytes each make up its 9'000'000 a
                    // second.
                    s.received = std::min(s.end - s.start + 1, s.received + step / 8);
                }
                downloader->report(now, step);
            }
            h.loop.advance(std::chrono::seconds(1));
        }
        // One running download meets trouble.
        if (auto downloader = h.factory->of(items[kDeb].id)) {
            // Keeps the state the model has and adds a message and a speed of zero, so the
            // download has trouble without having failed.
            DownloadItem now = *model.item(items[kDeb].id);
            now.errorMessage = "Mất kết nối quá lâu: máy chủ không phản hồi";
            downloader->report(now, 0);
            h.loop.runPending();
        }
        return model;
    }
};

void shoot(const shots::ShotEnv& env, const QSize& size, const QString& stem, bool atEnd = false) {
    // A new scene for each picture, so no selection, toast or scroll position carries over.
    WindowScene scene(env.lang == QStringLiteral("vi") ? Language::vietnamese : Language::english);
    AppModel& model = scene.build();
    MainWindow window(model.parts());
    window.resize(size);
    window.show();
    QApplication::processEvents();
    // The selected and the hovered row are different items, so one picture shows both looks.
    model.ui().setSelection(scene.items[WindowScene::kPdf].id);
    window.list().view().setHovered(scene.items[WindowScene::kMp3].id);
    model.toasts().say(Toast::Kind::ok, L("Đã chép link."));
    QApplication::processEvents();
    // The picture shows the toast where it lands, not on its way in.
    window.toastSlot().settle();
    QApplication::processEvents();
    if (atEnd) {
        // The rows with messages, which wrap where the list is narrow.
        window.list().view().scrollTo(
            window.list().view().listModel().index(model.list().size() - 1),
            QAbstractItemView::PositionAtBottom);
    }
    // After any scrolling, since that too can set the list moving; the grab needs it at rest.
    window.list().view().settle();
    QApplication::processEvents();
    env.save(window, stem);
}

}  // namespace

KESTO_SHOT(window) {
    shoot(env, QSize(1180, 720), QStringLiteral("window_1180"));
    shoot(env, QSize(900, 540), QStringLiteral("window_900"));
    // The narrow size again, now at the bottom of the list, where the failed and expired items
    // with their messages are.
    shoot(env, QSize(900, 540), QStringLiteral("window_900_end"), true);
}

KESTO_SHOT(window_empty) {
    WindowScene scene(env.lang == QStringLiteral("vi") ? Language::vietnamese : Language::english);
    // Builds the model with no items and starts nothing, so the window has only its empty look to
    // show.
    AppModel& model = scene.build(true);
    MainWindow window(model.parts());
    window.resize(1180, 720);
    window.show();
    QApplication::processEvents();
    env.save(window, QStringLiteral("window_empty"));
}

}  // namespace kesto
