/*
 * Tests the settings window over a real manager and a defaults file on disk, with the folder panel
 * answered by a fake. OpenSettings builds the model, opens the window and finds controls by their
 * object names; a test acts on a control or on the manager, then looks at the widget, the
 * manager's settings or the file. Changes travel both ways, and each must have arrived when the
 * call returns, since no event loop runs in between. The last test does without the window and
 * follows the smart naming caption, whose answer comes from a background thread.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <thread>

#include "app/sheets/download_settings.h"
#include "app/sheets/general_settings.h"
#include "app/sheets/network_settings.h"
#include "app/sheets/settings_window.h"
#include "app/sheets/smart_naming_status.h"
#include "support/fake_sheet_services.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// The settings window over the real manager, with logins kept in memory.
struct OpenSettings {
    test::ModelHarness harness;
    test::FakeSheetServices services;
    SettingsWindow* window = nullptr;

    OpenSettings() {
        harness.build();
        window = show();
    }
    // Deletes the window before the members go, because it works on the model and services they
    // hold. A test may have closed or reopened it, so current() is asked rather than the window
    // field.
    ~OpenSettings() {
        if (SettingsWindow::current())
            delete SettingsWindow::current();
    }
    SettingsWindow* show() {
        return SettingsWindow::showFor(harness.model->parts(), services.services());
    }
    // What is stored on disk now, read by a store of its own.
    KestoSettings stored() {
        // A new store has nothing in memory from the manager's one, so what it loads must really
        // have been written to the file.
        UserDefaults fresh(harness.defaults.file());
        return KestoSettings::load(fresh);
    }
    template <typename T>
    T* find(const QString& name) {
        // Null when no child has that type and name. Callers use the result at once, so the names
        // in the tests must match the widgets' object names.
        return window->findChild<T*>(name);
    }
    // A stepper is a widget with two tool buttons named "up" and "down". click() on a disabled
    // button does nothing, as at the end of a range.
    void step(const QString& stepper, const char* direction) {
        find<QWidget>(stepper)->findChild<QToolButton*>(QString::fromLatin1(direction))->click();
    }
};

TEST(SettingsWindow, OneWindowThatOpensOnTheGeneralTabAtEachTabsSize) {
    OpenSettings open;
    EXPECT_EQ(open.show(), open.window);
    EXPECT_EQ(open.window->tab(), QStringLiteral("general"));
    EXPECT_EQ(open.window->size(), QSize(560, 700));
    open.window->setTab(QStringLiteral("downloads"));
    EXPECT_EQ(open.window->size(), QSize(560, 740));
    open.window->setTab(QStringLiteral("network"));
    EXPECT_EQ(open.window->size(), QSize(560, 660));
    // Leaves the window on another tab before closing, so that opening on the general tab again
    // shows the last tab is not remembered.
    open.window->setTab(QStringLiteral("downloads"));

    open.window->close();
    // Delivers the deferred delete by hand, as the test runs no event loop that would do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(SettingsWindow::current(), nullptr);
    SettingsWindow* again = open.show();
    EXPECT_EQ(again->tab(), QStringLiteral("general"));
    EXPECT_EQ(again->size(), QSize(560, 700));
}

// Every control writes its own field to defaults.json at once, through the
// real manager, with no save button anywhere.
TEST(SettingsWindow, EachControlWritesItsFieldToTheDefaultsFile) {
    OpenSettings open;
    const fs::path picked = open.harness.dir.path() / "Elsewhere";
    // The fake panel hands back this folder when the button asks for one, so no dialog opens.
    open.services.panels.answer = picked;
    struct Case {
        const char* name;
        std::function<void(OpenSettings&)> act;
        // Must be false before act and true after it, so each case has to name a value that
        // differs from the one already stored.
        std::function<bool(const KestoSettings&)> stored;
    };
    // Looks for a QAbstractButton, which covers check boxes and push buttons alike.
    const auto click = [](const char* name) {
        return [name](OpenSettings& o) {
            o.find<QAbstractButton>(QString::fromLatin1(name))->click();
        };
    };
    // All cases share one window and run in order, each building on the settings left by those
    // before it. The battery level is stepped before low-battery pausing is switched off, because
    // that hides the level's row.
    const Case cases[] = {
        {"download folder",
         [](OpenSettings& o) { o.find<QAbstractButton>(QStringLiteral("changeFolder"))->click(); },
         [&](const KestoSettings& s) { return s.downloadFolder == picked; }},
        {"sort into folders", click("sortIntoFolders"),
         [](const KestoSettings& s) { return s.sortIntoFolders; }},
        {"skip duplicates", click("skipDuplicates"),
         [](const KestoSettings& s) { return !s.skipDuplicates; }},
        {"files at once", [](OpenSettings& o) { o.step(QStringLiteral("maxConcurrent"), "up"); },
         [](const KestoSettings& s) { return s.maxConcurrent == 4; }},
        {"connections",
         [](OpenSettings& o) { o.step(QStringLiteral("connectionsPerFile"), "down"); },
         [](const KestoSettings& s) { return s.connectionsPerFile == 7; }},
        {"speed limit",
         [](OpenSettings& o) {
             auto* box = o.find<QComboBox>(QStringLiteral("speedLimit"));
             // QComboBox sends activated when a user picks an entry, not when code sets the index,
             // so the signal is sent by hand. Entry 3 has to stand for 1024 KB/s.
             Q_EMIT box->activated(3);
         },
         [](const KestoSettings& s) { return s.speedLimitKBps == 1024; }},
        {"expensive network", click("pauseOnExpensiveNetwork"),
         [](const KestoSettings& s) { return !s.pauseOnExpensiveNetwork; }},
        {"battery level",
         [](OpenSettings& o) { o.step(QStringLiteral("lowBatteryPercent"), "up"); },
         [](const KestoSettings& s) { return s.lowBatteryPercent == 25; }},
        {"low battery", click("pauseOnLowBattery"),
         [](const KestoSettings& s) { return !s.pauseOnLowBattery; }},
        {"clipboard", click("watchClipboard"),
         [](const KestoSettings& s) { return !s.watchClipboard; }},
        {"call limit", [](OpenSettings& o) { o.step(QStringLiteral("callLimitKBps"), "up"); },
         [](const KestoSettings& s) { return s.callLimitKBps == 400; }},
        {"calls", click("yieldDuringCalls"),
         [](const KestoSettings& s) { return !s.yieldDuringCalls; }},
        {"progress pill", click("notchProgress"),
         [](const KestoSettings& s) { return !s.notchProgress; }},
        {"smart names", click("smartNames"), [](const KestoSettings& s) { return !s.smartNames; }},
        {"unpack", click("autoExtract"), [](const KestoSettings& s) { return s.autoExtract; }},
        {"proxy on", click("proxyOn"), [](const KestoSettings& s) { return s.proxyOn; }},
        {"proxy kind",
         [](OpenSettings& o) {
             // Setting the index from code sends currentIndexChanged but not activated, so this
             // control has to listen to the former.
             o.find<QComboBox>(QStringLiteral("proxyKind"))->setCurrentIndex(1);
         },
         [](const KestoSettings& s) { return s.proxy.kind == "socks"; }},
        {"proxy host",
         [](OpenSettings& o) {
             // Nothing ends the editing here, so the host must be stored while it is being typed.
             QTest::keyClicks(o.find<QLineEdit>(QStringLiteral("proxyHost")), "10.0.0.2");
         },
         [](const KestoSettings& s) { return s.proxy.host == "10.0.0.2"; }},
        {"proxy port",
         [](OpenSettings& o) {
             auto* port = o.find<QLineEdit>(QStringLiteral("proxyPort"));
             port->setText(QStringLiteral("3128"));
             // setText does not send editingFinished, which a user would cause by pressing Enter
             // or leaving the field.
             Q_EMIT port->editingFinished();
         },
         [](const KestoSettings& s) { return s.proxy.port == 3128; }},
        {"file marking", click("quarantineFiles"),
         [](const KestoSettings& s) { return !s.quarantineFiles; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KestoSettings before = open.stored();
        // Without this check a case would pass even if its control did nothing, as long as the
        // value was there already.
        EXPECT_FALSE(c.stored(before));
        c.act(open);
        const KestoSettings after = open.stored();
        EXPECT_TRUE(c.stored(after));
        EXPECT_TRUE(c.stored(open.harness.manager().settings()));
    }
}

TEST(SettingsWindow, ControlsShowChangesMadeElsewhereAndHideRowsOfSwitchedOffFeatures) {
    OpenSettings open;
    open.window->setTab(QStringLiteral("downloads"));
    auto* limit = open.find<QComboBox>(QStringLiteral("speedLimit"));
    // 5120 KB/s divided by 1024 gives the 5 MB/s shown. Zero stands for no limit and has its own
    // entry.
    open.harness.manager().updateSettings([](KestoSettings& s) { s.speedLimitKBps = 5120; });
    EXPECT_EQ(limit->currentText(), QStringLiteral("5 MB/s"));
    open.harness.manager().updateSettings([](KestoSettings& s) { s.speedLimitKBps = 0; });
    EXPECT_EQ(limit->currentText(), QStringLiteral("Không giới hạn"));

    auto* level = open.find<QWidget>(QStringLiteral("lowBatteryPercent"));
    EXPECT_FALSE(level->isHidden());
    open.find<QCheckBox>(QStringLiteral("pauseOnLowBattery"))->click();
    EXPECT_TRUE(level->isHidden());

    // The steppers stop at their ends.
    open.harness.manager().updateSettings([](KestoSettings& s) {
        s.maxConcurrent = 10;
        s.callLimitKBps = 5000;
    });
    // Already at the top value of 10, so the step must leave it there rather than store 11.
    open.step(QStringLiteral("maxConcurrent"), "up");
    EXPECT_EQ(open.harness.manager().settings().maxConcurrent, 10);
    auto* call = open.find<QWidget>(QStringLiteral("callLimitKBps"));
    // 5000 / 1024 is 4.88, shown rounded to one decimal.
    EXPECT_TRUE(call->findChild<QLabel*>()->text().contains(QStringLiteral("4.9 MB/s")));
    EXPECT_FALSE(call->findChild<QToolButton*>(QStringLiteral("up"))->isEnabled());
}

TEST(DownloadSettingsSmartNaming, TheModelIsAskedOffTheGuiThreadAndTheAnswerKept) {
    test::ModelHarness harness;
    harness.build();
    SmartNamingStatus status;
    const auto gui = std::this_thread::get_id();
    // These are atomic because the probe uses them on another thread while the test reads them on
    // this one.
    std::atomic<int> asked{0};
    std::atomic<bool> onGui{false};
    std::atomic<bool> answer{true};
    status.setProbe([&] {
        ++asked;
        onGui = std::this_thread::get_id() == gui;
        return answer.load();
    });

    DownloadSettings tab(harness.model->parts(), status);
    auto* caption = tab.findChild<QLabel*>(QStringLiteral("smartNamingCaption"));
    const QString withNote = QString::fromStdString(DownloadSettings::smartNamingCaption(false));
    const QString without = QString::fromStdString(DownloadSettings::smartNamingCaption(true));
    // If the two captions were equal, the comparisons below would prove nothing.
    EXPECT_NE(withNote, without);
    // Until the answer comes the model counts as unavailable.
    EXPECT_EQ(caption->text(), withNote);
    tab.show();
    // qWaitFor keeps the event loop turning, which lets the answer reach the label on the GUI
    // thread.
    EXPECT_TRUE(QTest::qWaitFor([&] { return caption->text() == without; }, 5000));
    EXPECT_EQ(asked.load(), 1);
    EXPECT_FALSE(onGui.load());

    // A tab shown again soon uses the kept answer.
    answer = false;
    DownloadSettings second(harness.model->parts(), status);
    second.show();
    // Leaves time for an unwanted second probe to run before the count is read.
    QTest::qWait(50);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(second.findChild<QLabel*>(QStringLiteral("smartNamingCaption"))->text(), without);
}

}  // namespace
}  // namespace kesto
