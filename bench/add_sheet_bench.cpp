// The add-links sheet under the texts that used to freeze it, offscreen,
// over the real application model: keys typed at the end of 50,000 links,
// keys typed into five lines of a 3 KB batch pattern, and a paste of 50,000
// links into the empty editor. Each key is timed on the main thread from its
// key press until the events it caused (layout, painting, the count coming
// back) have been handled; the count's own arrival is reported beside it.
//
//   add_sheet_bench [KEYS]      (default 40 keys per text)
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/sheets/add_links_sheet.h"
#include "app/sheets/links_editor.h"
#include "core/model/localization.h"
#include "support/fake_file_panels.h"
#include "support/model_harness.h"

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

}  // namespace
}  // namespace kesto

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int keys = argc > 1 ? std::max(2, std::atoi(argv[1])) : 40;
    kesto::test::ModelHarness h;
    kesto::AppModel& model = h.build();
    kesto::ScopedLanguage english{kesto::Language::english};
    std::printf(
        "add_sheet_bench: offscreen, the real sheet and model; main-thread time per key "
        "(target <= 16 ms)\n");
    const std::string many = kesto::manyLinks(50'000);
    kesto::typeInto(model, "typing after 50,000 links", many, keys);
    kesto::typeInto(model, "typing in 5 lines of 3 KB patterns", kesto::patternLines(), keys);
    kesto::paste(model, "pasting 50,000 links", many);
    return 0;
}
