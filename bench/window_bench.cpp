// The main window's list at 10,000 and 100,000 downloads, offscreen, over the
// real application model and download manager with scripted downloaders:
// building and first frame, a search keystroke, a sidebar switch, a tick with
// eight downloads running, the rows a tick announces and painting the rows.
// Then lists of 10,000, 30,000 and 100,000 with seven in ten finished: a
// switch to the finished ones and back, and clearing the finished, each from
// the call until the frame after it is painted, so that the growth with the
// rows removed shows.
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QSignalSpy>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string_view>

#include "app/kit/theme.h"
#include "app/model/interface_state.h"
#include "app/model/visible_list.h"
#include "app/window/download_list.h"
#include "app/window/download_list_model.h"
#include "app/window/download_list_view.h"
#include "app/window/frame_pacer.h"
#include "app/window/main_window.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

// Wall-clock time, and the main thread's own processor time beside it: on a
// shared, loaded machine the second says what the code costs.
struct Spent {
    double wall = 0;
    double cpu = 0;
};

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class Stopwatch {
  public:
    Stopwatch() : m_cpu(threadCpuMs()) { m_wall.start(); }
    Spent read() const {
        return {static_cast<double>(m_wall.nsecsElapsed()) / 1e6, threadCpuMs() - m_cpu};
    }

  private:
    QElapsedTimer m_wall;
    double m_cpu;
};

void report(const char* what, Spent value, double target) {
    std::printf("  %-52s %9.2f ms (cpu %8.2f)   (target <= %g ms)%s\n", what, value.wall, value.cpu,
                target, value.wall <= target ? "" : "   OVER");
}

void report(const char* what, double value, double target, const char* unit) {
    std::printf("  %-52s %9.0f %s   (target <= %g %s)%s\n", what, value, unit, target, unit,
                value <= target ? "" : "   OVER");
}

std::vector<DownloadItem> makeItems(const test::ModelHarness& h, int count) {
    std::vector<DownloadItem> items;
    items.reserve(static_cast<size_t>(count));
    static const char* kinds[] = {".mp4", ".zip", ".pdf", ".mp3", ".iso", ".png", ".dmg", ".txt"};
    for (int i = 0; i < count; ++i) {
        const bool open = i % 50 == 0;
        auto made = h.item("file-" + std::to_string(i) + kinds[i % 8],
                           open ? DownloadState::paused : DownloadState::completed, 1000.0 + i);
        made.totalBytes = 50'000'000 + i;
        made.acceptsRanges = true;
        made.segments = {Segment{0, *made.totalBytes - 1, open ? 1'000'000 : *made.totalBytes}};
        made.category = FileCategory::from(made.fileName);
        if (!open) {
            made.completedAt = Date{2000.0 + i};
        }
        items.push_back(std::move(made));
    }
    return items;
}

void settle() {
    QApplication::processEvents();
}

// How long `step` takes until the frame after it is painted.
template <typename Step>
Spent timedFrame(DownloadListView& view, Step&& step) {
    const Stopwatch t;
    step();
    FramePacer::paintNow(*view.viewport());
    settle();
    return t.read();
}

// One second of eight downloads reporting four times each, and the frame
// after it; named, so that a profiler can be told to look at it alone.
[[gnu::noinline]] void oneSecond(test::ModelHarness& h, AppModel& model,
                                 const std::vector<Uuid>& running, int64_t& received,
                                 DownloadListView& view) {
    for (int report = 0; report < 4; ++report) {
        received += 250'000;
        for (const Uuid& id : running) {
            if (auto downloader = h.factory->of(id)) {
                DownloadItem now = *model.item(id);
                now.state = DownloadState::downloading;
                now.segments[0].received = received;
                downloader->report(now, 250'000);
            }
        }
        h.loop.advance(std::chrono::milliseconds(250));
    }
    FramePacer::paintNow(*view.viewport());
    settle();
}

// Painting the rows on screen ten times at the top of the list and ten
// times in its middle; the worst of the twenty.
[[gnu::noinline]] Spent paintRows(DownloadListView& view) {
    Spent worst;
    auto paint = [&] {
        const Stopwatch t;
        FramePacer::paintNow(*view.viewport());
        const Spent spent = t.read();
        worst = {std::max(worst.wall, spent.wall), std::max(worst.cpu, spent.cpu)};
    };
    for (int i = 0; i < 10; ++i) {
        paint();
    }
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() / 2);
    for (int i = 0; i < 10; ++i) {
        paint();
    }
    return worst;
}

void run(int count, bool warmUp) {
    std::printf("\n%d items\n", count);
    test::ModelHarness h;
    const auto items = makeItems(h, count);
    {
        // Written first, so the timing below starts from a stored list.
        auto store = std::make_unique<ItemStore>(h.itemsFile());
        store->save(items);
        store->flush();
    }
    const Stopwatch timer;
    // As the application starts: the font and image set-up it hands to a
    // worker goes on while the list loads, inside the timed span.
    BackgroundWork::Task warming;
    if (warmUp) {
        warming = h.background.run([](BackgroundWork::Job&) { Theme::warmUp(); }, [] {});
    }
    AppModel& model = h.build();
    const Spent modelMs = timer.read();
    MainWindow window(model.parts());
    window.resize(1180, 720);
    window.show();
    FramePacer::paintNow(*window.list().view().viewport());
    settle();
    const Spent totalMs = timer.read();
    report("model build (load, visible list, counts)", modelMs, count <= 10000 ? 100 : 600);
    report("model build and first painted frame", totalMs, count <= 10000 ? 100 : 600);

    DownloadListView& view = window.list().view();
    const auto timed = [&](auto&& step) { return timedFrame(view, step); };
    const double limit = count <= 10000 ? 10 : 60;
    report("search keystroke \"f\" -> \"fi\" (filter + repaint)",
           timed([&] { model.list().setSearch("fi"); }), limit);
    report("search keystroke \"fi\" -> \"fil\"", timed([&] { model.list().setSearch("fil"); }),
           limit);
    report("search cleared", timed([&] { model.list().setSearch(""); }), limit);
    report("sidebar switch to Downloading",
           timed([&] { model.list().setSidebar(SidebarItem::active()); }), limit);
    report("sidebar switch back to All",
           timed([&] { model.list().setSidebar(SidebarItem::all()); }), limit);

    // Eight downloads run; each reports a few times a second.
    std::vector<Uuid> running;
    for (const DownloadItem& item : items) {
        if (item.state == DownloadState::paused && running.size() < 8) {
            running.push_back(item.id);
        }
    }
    KestoSettings settings = h.manager().settings();
    settings.maxConcurrent = 8;
    h.manager().setSettings(settings);
    for (const Uuid& id : running) {
        h.manager().resume(id, false);
    }
    h.loop.runPending();
    settle();
    QSignalSpy changed(&view.listModel(), &DownloadListModel::dataChanged);
    QSignalSpy resets(&view.listModel(), &DownloadListModel::modelReset);
    Spent worst;
    Spent sum;
    size_t announcedWorst = 0;
    const int ticks = 5;
    int64_t received = 1'000'000;
    for (int tick = 0; tick < ticks; ++tick) {
        changed.clear();
        const Stopwatch t;
        oneSecond(h, model, running, received, view);
        const Spent spent = t.read();
        worst = {std::max(worst.wall, spent.wall), std::max(worst.cpu, spent.cpu)};
        sum = {sum.wall + spent.wall, sum.cpu + spent.cpu};
        std::set<int> rows;
        for (const auto& args : changed) {
            for (int r = args.at(0).toModelIndex().row(); r <= args.at(1).toModelIndex().row();
                 ++r) {
                rows.insert(r);
            }
        }
        announcedWorst = std::max(announcedWorst, rows.size());
    }
    report("main-thread time per 1 s tick, 8 running (mean)",
           Spent{sum.wall / ticks, sum.cpu / ticks}, count <= 10000 ? 2 : 8);
    report("main-thread time per 1 s tick, 8 running (worst)", worst, count <= 10000 ? 2 : 8);
    report("rows announced by dataChanged per tick (most)", static_cast<double>(announcedWorst), 8,
           "rows");
    report("model resets during the ticks", static_cast<double>(resets.count()), 0, "resets");

    report("painting the visible rows (worst of 20)", paintRows(view), 4);
}

// Seven finished, two paused and one failed in every ten, mixed through the
// list: clearing the finished leaves a row between every run of seven.
std::vector<DownloadItem> mixedItems(const test::ModelHarness& h, int count) {
    std::vector<DownloadItem> items;
    items.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int kind = i % 10;
        const DownloadState state = kind < 7   ? DownloadState::completed
                                    : kind < 9 ? DownloadState::paused
                                               : DownloadState::failed;
        auto made = h.item("file-" + std::to_string(i) + ".zip", state, 1000.0 + i);
        made.totalBytes = 50'000'000 + i;
        made.acceptsRanges = true;
        const int64_t received = state == DownloadState::completed ? *made.totalBytes : 1'000'000;
        made.segments = {Segment{0, *made.totalBytes - 1, received}};
        made.category = FileCategory::from(made.fileName);
        if (state == DownloadState::completed) {
            made.completedAt = Date{2000.0 + i};
        }
        items.push_back(std::move(made));
    }
    return items;
}

void removals(int count) {
    std::printf("\n%d items, 7 in 10 finished\n", count);
    test::ModelHarness h;
    AppModel& model = h.build(mixedItems(h, count));
    MainWindow window(model.parts());
    window.resize(1180, 720);
    window.show();
    DownloadListView& view = window.list().view();
    FramePacer::paintNow(*view.viewport());
    settle();
    const auto timed = [&](auto&& step) { return timedFrame(view, step); };
    const int finished = count / 10 * 7 + std::min(count % 10, 7);
    char what[96];
    std::snprintf(what, sizeof what, "sidebar switch All -> Done (%d rows)", finished);
    report(what, timed([&] { model.list().setSidebar(SidebarItem::done()); }), 250);
    report("sidebar switch Done -> All",
           timed([&] { model.list().setSidebar(SidebarItem::all()); }), 250);

    // From the middle of the list, a row that stays (the newest comes first,
    // so a row at a multiple of ten shows a failed item and the next a paused
    // one).
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() / 2);
    settle();
    const Uuid kept = model.list().ids()[model.list().ids().size() / 2 / 10 * 10 + 1];
    model.ui().setSelection(kept);
    settle();
    std::snprintf(what, sizeof what, "clear finished (%d of %d rows)", finished, count);
    report(what, timed([&] {
               h.manager().clearCompleted();
               h.loop.runPending();
           }),
           250);
    if (model.list().size() != count - finished || model.ui().selection() != kept) {
        std::printf("  WRONG: %d rows left, selection %s\n", model.list().size(),
                    model.ui().selection() == kept ? "kept" : "lost");
    }
}

}  // namespace
}  // namespace kesto

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("window_bench: offscreen, 1180x720 window, real model and manager\n");
    // Sizes may be named on the command line (one size at a time under a
    // profiler); --no-warm-up leaves the font and image set-up to the window;
    // --removals runs only the finished-items part, --no-removals leaves it
    // out.
    std::vector<int> counts;
    bool warmUp = true;
    bool window = true;
    bool removals = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--no-warm-up") {
            warmUp = false;
        } else if (arg == "--removals") {
            window = false;
        } else if (arg == "--no-removals") {
            removals = false;
        } else if (const int count = std::atoi(argv[i]); count > 0) {
            counts.push_back(count);
        }
    }
    for (int count : window ? (counts.empty() ? std::vector<int>{10000, 100000} : counts)
                            : std::vector<int>{}) {
        kesto::run(count, warmUp);
    }
    for (int count : removals ? (counts.empty() ? std::vector<int>{10000, 30000, 100000} : counts)
                              : std::vector<int>{}) {
        kesto::removals(count);
    }
    return 0;
}
