// The add-links sheet under the texts that used to freeze it, offscreen,
// over the real application model: keys typed at the end of 50,000 links,
// keys typed into five lines of a 3 KB batch pattern, and a paste of 50,000
// links into the empty editor. Each key is timed on the main thread from its
// key press until the events it caused (layout, painting, the count coming
// back) have been handled; the count's own arrival is reported beside it.
//
// Then the application as it runs (the model over the real download manager,
// prober and downloaders, the main window, its sheets and menu commands, the
// clipboard through Qt) with what users bring to it:
//   - 50,000 links copied: the longest turn of the main thread while the
//     clipboard watch looks at them;
//   - Ctrl+N with them (and with 400,000) on the clipboard: until the add
//     sheet shows, and until all of them are in and counted;
//   - the links of 400,000 lines found, as the work off the main thread does;
//   - 1,000 good 16 KiB links on a loopback server added with Ctrl+Return:
//     until the sheet closes, and the main thread's time per link.
//
//   add_sheet_bench [KEYS] [LINKS] [LARGEST]
//       (default 40 keys per text, 1,000 links, 400,000 lines; 0 keys
//       leaves the sheet's own measurements out)
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/boot/app_commands.h"
#include "app/boot/sheet_wiring.h"
#include "app/model/linux_desktop.h"
#include "app/sheets/add_links_sheet.h"
#include "app/sheets/links_editor.h"
#include "app/window/main_window.h"
#include "core/intake/link_finder.h"
#include "core/model/localization.h"
#include "core/model/usage_counter.h"
#include "core/support/user_defaults.h"
#include "support/fake_file_panels.h"
#include "support/fault_server.h"
#include "support/live_engine.h"
#include "support/model_harness.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Wall time and the main thread's processor time of one key: on a shared,
// loaded machine the second says what the code costs.
struct Spent {
    double wall = 0;
    double cpu = 0;
};

template <class Action>
Spent timed(Action&& action) {
    QElapsedTimer wall;
    const double cpu = threadCpuMs();
    wall.start();
    action();
    QApplication::processEvents();
    return {static_cast<double>(wall.nsecsElapsed()) / 1e6, threadCpuMs() - cpu};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Waits for the sheet to show the count of its current text; milliseconds.
double untilCounted(AddLinksSheet& sheet) {
    QElapsedTimer wall;
    wall.start();
    while (sheet.counting() && wall.elapsed() < 120'000) {
        sheet.parser().waitIdle(std::chrono::milliseconds(5));
        QApplication::processEvents();
    }
    return static_cast<double>(wall.nsecsElapsed()) / 1e6;
}

std::string manyLinks(int count) {
    std::string text;
    for (int n = 0; n < count; ++n) {
        text += "https://files.example.org/downloads/archive-" + std::to_string(n) + ".zip\n";
    }
    return text;
}

std::string patternLines() {
    std::string text;
    for (int line = 0; line < 5; ++line) {
        text += "https://files.example.org/" + std::string(3000, static_cast<char>('a' + line)) +
                "/img_[0001-5000].jpg\n";
    }
    text.pop_back();
    return text;
}

void report(const char* what, const std::vector<Spent>& keys, double countMs) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (const Spent& key : keys) {
        wall.push_back(key.wall);
        cpu.push_back(key.cpu);
    }
    const double maxCpu = *std::max_element(cpu.begin(), cpu.end());
    std::printf(
        "  %-34s keys %3zu  cpu max %7.2f median %6.2f ms  wall max %7.2f median %6.2f ms"
        "  count after %7.1f ms%s\n",
        what, keys.size(), maxCpu, median(cpu), *std::max_element(wall.begin(), wall.end()),
        median(wall), countMs, maxCpu <= 16 ? "" : "   OVER 16 ms");
}

// Types `keys` characters at the end of `text`, each followed by the events
// it caused.
void typeInto(AppModel& model, const char* what, const std::string& text, int keys) {
    test::FakeFilePanels panels;
    AddLinksSheet sheet(model.parts(), panels, InterfaceState::AddRequest{Uuid::make(), "", false},
                        nullptr);
    sheet.show();
    sheet.setText(text);
    untilCounted(sheet);
    auto* editor = sheet.findChild<QPlainTextEdit*>("linksEditor");
    editor->moveCursor(QTextCursor::End);
    editor->setFocus();
    std::vector<Spent> spent;
    for (int k = 0; k < keys; ++k) {
        // Letters, then Backspace over them, so the text keeps its links.
        const bool back = k >= keys / 2;
        spent.push_back(
            timed([&] { QTest::keyClick(editor, back ? Qt::Key_Backspace : Qt::Key_X); }));
    }
    report(what, spent, untilCounted(sheet));
}

// Pastes `text` into the empty editor: the key, then each turn of the event
// loop that the paste goes on in, is one stretch of main-thread time.
void paste(AppModel& model, const char* what, const std::string& text) {
    test::FakeFilePanels panels;
    AddLinksSheet sheet(model.parts(), panels, InterfaceState::AddRequest{Uuid::make(), "", false},
                        nullptr);
    sheet.show();
    untilCounted(sheet);
    QApplication::clipboard()->setText(QString::fromStdString(text));
    auto* editor = sheet.findChild<LinksEditor*>("linksEditor");
    editor->setFocus();
    QElapsedTimer whole;
    whole.start();
    const double cpuBefore = threadCpuMs();
    std::vector<Spent> spent;
    spent.push_back(timed([&] { QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier); }));
    while (editor->pasting() && whole.elapsed() < 120'000) {
        spent.push_back(timed([] {}));
    }
    const double pasteWall = static_cast<double>(whole.nsecsElapsed()) / 1e6;
    const double pasteCpu = threadCpuMs() - cpuBefore;
    const double count = untilCounted(sheet);
    report(what, spent, count);
    std::printf("  %-34s the paste took %zu turns of the loop, %.1f ms (cpu %.1f ms) in all; %s\n",
                "", spent.size(), pasteWall, pasteCpu,
                sheet.findChild<QLabel*>("countLabel")->text().toStdString().c_str());
}

// The application as the program builds it, over the real engine: the
// model, the main window with its sheets and menu commands, Qt's clipboard.
struct LiveApp {
    test::TempDir dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    UsageCounter usage{defaults, false};
    // Made first and never freed: the engine's threads post to it late.
    QtExecutor& executor = *new QtExecutor;
    BackgroundWork work{executor};
    // No desktop services: no session bus is touched.
    LinuxDesktop desktop{QDBusConnection(QStringLiteral("kesto-bench-none")),
                         QDBusConnection(QStringLiteral("kesto-bench-none"))};
    std::unique_ptr<AppModel> model;
    std::unique_ptr<SheetWiring> sheets;
    std::unique_ptr<MainWindow> window;

    LiveApp() {
        KestoSettings settings = test::liveSettings(dir.path());
        settings.watchClipboard = true;
        model = std::make_unique<AppModel>(executor, work, desktop,
                                           std::make_unique<ItemStore>(dir.path() / "items.json"),
                                           settings, test::liveServices(defaults, usage), false);
        sheets = std::make_unique<SheetWiring>(*model);
        window = std::make_unique<MainWindow>(model->parts(), sheets.get());
        sheets->attach(*window);
        AppCommands::install(*window->menuBar(), *model, *sheets, *window, nullptr);
        model->start();
        window->resize(1180, 720);
        window->show();
        window->activateWindow();
        // The window's first layout and paint are not the clipboard's cost.
        settleFor(1000);
    }

    ~LiveApp() {
        model->manager().pauseAll(false);
        settleFor(300);
        window.reset();
        sheets.reset();
        model.reset();
        work.shutdown(std::chrono::seconds(3));
    }

    // Runs the event loop for `ms` milliseconds; the longest turn's main-thread
    // time.
    static double settleFor(int ms) {
        QElapsedTimer wall;
        wall.start();
        double longest = 0;
        while (wall.elapsed() < ms) {
            const double cpu = threadCpuMs();
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            longest = std::max(longest, threadCpuMs() - cpu);
        }
        return longest;
    }

    // Shortcuts reach the active window only.
    static void activate(QWidget& window) {
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window, 1000)) {
            QApplication::setActiveWindow(&window);
        }
    }

    AddLinksSheet* addSheet() const {
        auto* sheet = window->findChild<AddLinksSheet*>();
        return sheet && sheet->isVisible() ? sheet : nullptr;
    }
};

std::string manyLinksAt(const std::string& base, int count) {
    std::string text;
    for (int n = 0; n < count; ++n) {
        text += base + "/archive-" + std::to_string(n) + ".zip\n";
    }
    return text;
}

// Copies `text` as another program would, then lets the clipboard watch see
// it (it looks once a second).
void clipboardChange(const char* what, const std::string& text) {
    QApplication::clipboard()->setText(QString::fromStdString(text));
    QApplication::processEvents();
    const double longest = LiveApp::settleFor(2500);
    std::printf("  %-34s longest main-thread turn %7.2f ms (target <= 16 ms)%s\n", what, longest,
                longest <= 16 ? "" : "   OVER");
}

// Ctrl+N with `count` links on the clipboard: until the sheet shows, until
// the last link is in its editor and counted.
void controlN(LiveApp& live, const char* what) {
    QElapsedTimer wall;
    wall.start();
    double longest = 0;
    auto turn = [&] {
        const double cpu = threadCpuMs();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        longest = std::max(longest, threadCpuMs() - cpu);
    };
    // The menu command Ctrl+N runs; offscreen, the key itself does not
    // always reach the shortcut map.
    QAction* command = nullptr;
    for (QAction* action : live.window->menuBar()->findChildren<QAction*>()) {
        if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_N)) {
            command = action;
        }
    }
    if (!command) {
        std::printf("  %-34s no Ctrl+N command\n", what);
        return;
    }
    const double pressCpu = threadCpuMs();
    command->trigger();
    longest = threadCpuMs() - pressCpu;
    while (!live.addSheet() && wall.elapsed() < 120'000) {
        turn();
    }
    const double shown = static_cast<double>(wall.nsecsElapsed()) / 1e6;
    AddLinksSheet* sheet = live.addSheet();
    if (!sheet) {
        std::printf("  %-34s the add sheet never showed\n", what);
        return;
    }
    while (sheet->counting() && wall.elapsed() < 300'000) {
        turn();
    }
    const double counted = static_cast<double>(wall.nsecsElapsed()) / 1e6;
    std::printf(
        "  %-34s sheet shown after %7.1f ms (target <= 1000 ms)%s; all in and counted "
        "after %7.1f ms (%s); longest turn %6.2f ms\n",
        what, shown, shown <= 1000 ? "" : "   OVER", counted,
        sheet->findChild<QLabel*>("countLabel")->text().toStdString().c_str(), longest);
    sheet->reject();
    LiveApp::settleFor(100);
}

// Finding the links of `lines` lines, as the work off the main thread does
// it, on the application's own pool: the clipboard's for the sheet, and the
// sheet's own count.
void findLinks(LiveApp& live, int lines) {
    const std::string text = manyLinksAt("https://files.example.org/downloads", lines);
    auto onPool = [&](auto work) {
        std::optional<size_t> found;
        QElapsedTimer wall;
        wall.start();
        auto task = live.work.run(
            [&text, work](BackgroundWork::Job& job) { return work(text, job.spreader()); },
            [&found](size_t count) { found = count; });
        while (!found && wall.elapsed() < 120'000) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return std::pair(found.value_or(0), static_cast<double>(wall.nsecsElapsed()) / 1e6);
    };
    const auto [found, finder] =
        onPool([](const std::string& text, const LinkFinder::Spread& spread) {
            return LinkFinder::texts(text, spread).size();
        });
    const auto [parsed, sheet] =
        onPool([](const std::string& text, const LinkFinder::Spread& spread) {
            return AddLinksSheet::parseText(text, {}, spread)->links.size();
        });
    std::printf(
        "  %-34s %zu found in %7.1f ms (clipboard), %zu in %7.1f ms (sheet's count) "
        "(target <= 1000 ms)%s\n",
        (std::to_string(lines) + " lines of links").c_str(), found, finder, parsed, sheet,
        std::max(finder, sheet) <= 1000 ? "" : "   OVER");
}

// Good links on a loopback server added from the sheet with Ctrl+Return:
// until the sheet closes, and the main thread's time per link.
void admit(LiveApp& live, int count) {
    test::FaultServer server;
    const std::string body(16 * 1024, 'k');
    std::string text;
    for (int n = 0; n < count; ++n) {
        const std::string path = "/f" + std::to_string(n) + ".bin";
        server.addResource(path, body);
        text += server.url(path) + "\n";
    }
    live.model->ui().setAddSheet(InterfaceState::AddRequest{Uuid::make(), text, false});
    QElapsedTimer wait;
    wait.start();
    while ((!live.addSheet() || live.addSheet()->counting()) && wait.elapsed() < 60'000) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QPointer<AddLinksSheet> sheet = live.addSheet();
    if (!sheet) {
        std::printf("  admitting: the add sheet never showed\n");
        return;
    }
    const size_t before = live.model->manager().items().size();
    QElapsedTimer wall;
    wall.start();
    const double cpu = threadCpuMs();
    live.activate(*sheet);
    QTest::keyClick(sheet.data(), Qt::Key_Return, Qt::ControlModifier);
    const bool byKey = !sheet || sheet->busy();
    if (!byKey) {
        sheet->addLinks();
    }
    // Waits as the application's own loop does, asleep while nothing is
    // pending: a loop that polls would count its own spinning as the
    // application's time whenever the main thread has time to spare.
    QEventLoop closing;
    QObject::connect(sheet.data(), &QDialog::finished, &closing, &QEventLoop::quit);
    QTimer bound;
    QObject::connect(&bound, &QTimer::timeout, &closing, [&] {
        if (!sheet || !sheet->isVisible() || wall.elapsed() >= 120'000) {
            closing.quit();
        }
    });
    bound.start(20);
    if (sheet && sheet->isVisible()) {
        closing.exec();
    }
    const double closed = static_cast<double>(wall.nsecsElapsed()) / 1e6;
    const double spent = threadCpuMs() - cpu;
    const size_t added = live.model->manager().items().size() - before;
    std::printf(
        "  %-34s sheet closed after %7.1f ms (target <= 2000 ms)%s; main thread %.3f ms "
        "per link (target <= 0.5 ms)%s; %zu added%s\n",
        (std::to_string(count) + " good links, Ctrl+Return").c_str(), closed,
        closed <= 2000 ? "" : "   OVER", spent / count, spent / count <= 0.5 ? "" : "   OVER",
        added, byKey ? "" : " (the key did not reach the sheet: pressed its button)");
    live.model->manager().pauseAll(false);
    LiveApp::settleFor(500);
}

}  // namespace
}  // namespace kesto

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int keys = argc > 1 ? std::max(0, std::atoi(argv[1])) : 40;
    const int links = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
    // Lines of the largest clipboard; 0 leaves it out.
    const int largest = argc > 3 ? std::max(0, std::atoi(argv[3])) : 400'000;
    kesto::ScopedLanguage english{kesto::Language::english};
    std::printf(
        "add_sheet_bench: offscreen, the real sheet and model; main-thread time per key "
        "(target <= 16 ms)\n");
    const std::string many = kesto::manyLinks(50'000);
    // No keys: the application's measurements alone.
    if (keys > 0) {
        kesto::test::ModelHarness h;
        kesto::AppModel& model = h.build();
        kesto::typeInto(model, "typing after 50,000 links", many, keys);
        kesto::typeInto(model, "typing in 5 lines of 3 KB patterns", kesto::patternLines(), keys);
        kesto::paste(model, "pasting 50,000 links", many);
    }

    std::printf("\nthe application over the real engine, window and clipboard\n");
    kesto::LiveApp live;
    kesto::clipboardChange("50,000 links copied", many);
    kesto::controlN(live, "Ctrl+N with 50,000 links");
    QApplication::clipboard()->clear();
    kesto::admit(live, links);
    if (largest > 0) {
        kesto::findLinks(live, largest);
        const std::string huge = kesto::manyLinksAt("https://files.example.org/downloads", largest);
        kesto::clipboardChange("the largest list copied", huge);
        kesto::controlN(live, "Ctrl+N with the largest list");
    }
    return 0;
}
