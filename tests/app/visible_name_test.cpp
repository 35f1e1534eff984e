#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/boot/tray_icon.h"
#include "app/window/main_window.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// Users read the program's name, "Mirelund", in either language.
TEST(VisibleName, TheWindowAndTheIdleTraySayMirelund) {
    for (Language language : {Language::vietnamese, Language::english}) {
        ModelHarness h;
        ScopedLanguage scoped{language};
        AppModel& model = h.build({h.item("a.zip", DownloadState::paused)});
        MainWindow window(model.parts());
        EXPECT_EQ(window.windowTitle().toStdString(), "Mirelund");
        // Nothing runs: the tray names the program.
        TrayIcon tray(model, {});
        EXPECT_EQ(tray.toolTip().toStdString(), "Mirelund");
    }
}

// The launcher shows the name; it starts the command and shows the icon
// that keep theirs.
TEST(VisibleName, TheDesktopEntryNamesMirelundAndRunsKesto) {
    std::ifstream in(KESTO_BINARY_DIR "/kesto.desktop");
    ASSERT_TRUE(in) << "no desktop entry in the build tree";
    std::map<std::string, std::string> entry;
    bool main = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[")) {
            main = line == "[Desktop Entry]";
        } else if (const size_t equals = line.find('='); main && equals != std::string::npos) {
            entry[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    EXPECT_EQ(entry["Name"], "Mirelund");
    EXPECT_EQ(entry["Icon"], "kesto");
    EXPECT_EQ(entry["StartupWMClass"], "kesto");
    const std::string exec = entry["Exec"];
    EXPECT_EQ(std::filesystem::path(exec.substr(0, exec.find(' '))).filename(), "kesto") << exec;
}

}  // namespace
}  // namespace kesto
