/*
 * Follows the browser extension from the disk to the user: which browsers are found, where the
 * extension's source lies, how a copy of it is put in place, and what the connect view shows for
 * each outcome. The file tests work in temporary folders, and a fake desktop records the clipboard
 * and the folders revealed, so each test can tell what a success changed and that a failure
 * changed nothing. The view gets its browsers, source and destination from outside, which lets a
 * test alter them between clicks. The last test reads the texts of the first-run guide and the
 * settings window in both languages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QPushButton>
#include <fstream>

#include "app/sheets/browser_connect_view.h"
#include "app/sheets/browser_links.h"
#include "app/sheets/extension_folder.h"
#include "app/sheets/network_settings.h"
#include "app/sheets/onboarding_sheet.h"
#include "app/sheets/settings_window.h"
#include "support/fake_sheet_services.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders, so callers can name deep paths directly. The stream is a
// temporary that closes at the end of the statement, so the file is complete on return.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so comparing with expected content also
// fails when the file is missing.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Everything in the folder that holds the copy, so that a leftover
// temporary sibling shows.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to make them comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BrowserLinks, FoundByTheirConfigurationFoldersWithFirefoxLast) {
    test::TempDir dir;
    const fs::path config = dir.path() / "config";
    const fs::path home = dir.path() / "home";
    fs::create_directories(config);
    fs::create_directories(home);
    // Both folders exist but are empty, which must give no browser rather than an error.
    EXPECT_TRUE(BrowserLinks::installed(config, home).empty());

    // Firefox's folder is made first and lies under the home folder, not the configuration folder,
    // yet Firefox must still come last in the result.
    fs::create_directories(home / ".mozilla");
    fs::create_directories(config / "BraveSoftware/Brave-Browser");
    fs::create_directories(config / "google-chrome");
    const std::vector<BrowserLinks::Browser> expected = {
        {"Chrome", false}, {"Brave", false}, {"Firefox", true}};
    EXPECT_EQ(BrowserLinks::installed(config, home), expected);
}

// A copy of the extension to hand out, an old copy and the clipboard, in
// each of the ways the copy can go.
TEST(ExtensionFolderReveal, SwapsInAFreshCopyOrLeavesEverythingAlone) {
    enum class Source { missing, fine, broken };
    struct Case {
        const char* name;
        Source source;
        bool oldCopy;
        bool succeeds;
    };
    const Case cases[] = {
        {"first copy", Source::fine, false, true},
        {"fresh copy replaces the old one", Source::fine, true, true},
        {"no extension installed", Source::missing, true, false},
        {"copy fails half-way", Source::broken, true, false},
        {"copy fails with nothing before", Source::broken, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::FakeDesktop desktop;
        // Puts something on the clipboard first, so that a failed reveal can be shown to have left
        // it alone.
        desktop.copy("what the user had copied");
        const fs::path source = dir.path() / "share/kesto/extension";
        const fs::path data = dir.path() / "data/Kesto";
        const fs::path destination = data / "BrowserExtension";
        if (c.source != Source::missing) {
            // The source carries version 2 and the old copy version 1, so the manifest's content
            // tells which of them is in place afterwards.
            write(source / "manifest.json", "{\"v\":2}");
            write(source / "_locales/en/messages.json", "{}");
        }
        if (c.source == Source::broken) {
            // Not a file that can be copied: the copy stops with an error.
            ASSERT_EQ(::mkfifo((source / "_locales/zz.pipe").c_str(), 0600), 0);
        }
        if (c.oldCopy) {
            write(destination / "manifest.json", "{\"v\":1}");
            // The source has no such file. If it is gone afterwards, the old folder was replaced
            // as a whole and not merged with the new one.
            write(destination / "stale.js", "old");
        } else {
            // Creates only the parent folder. The destination stays absent, while the listing at
            // the end still has a folder to read.
            fs::create_directories(data);
        }

        const auto result = ExtensionFolder::reveal(
            desktop, c.source == Source::missing ? std::nullopt : std::optional(source),
            destination);

        // A success must do three things together: put the new copy in place, fill the clipboard
        // and reveal the folder. A failure must do none of them and must give a message that is
        // not empty.
        EXPECT_EQ(result.has_value(), c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(read(destination / "manifest.json"), "{\"v\":2}");
            EXPECT_TRUE(fs::exists(destination / "_locales/en/messages.json"));
            EXPECT_FALSE(fs::exists(destination / "stale.js"));
            EXPECT_EQ(desktop.clipboard, "chrome://extensions");
            EXPECT_EQ(desktop.revealed, std::vector<fs::path>{destination});
        } else {
            EXPECT_FALSE(result.error().empty());
            EXPECT_EQ(desktop.clipboard, "what the user had copied");
            EXPECT_TRUE(desktop.revealed.empty());
            // After a failure the old copy must still be complete, with both of its files; where
            // there was none, no partial folder may appear.
            if (c.oldCopy) {
                EXPECT_EQ(read(destination / "manifest.json"), "{\"v\":1}");
                EXPECT_EQ(read(destination / "stale.js"), "old");
            } else {
                EXPECT_FALSE(fs::exists(destination));
            }
        }
        // No temporary folder is left beside the copy.
        const std::vector<std::string> left = namesIn(data);
        // The destination may be the only entry in its parent; if it does not exist, the parent
        // must be empty.
        EXPECT_EQ(left, fs::exists(destination) ? std::vector<std::string>{"BrowserExtension"}
                                                : std::vector<std::string>{});
    }
}

// The installed folder first; the source tree only for a program that runs
// from inside its own build tree.
TEST(ExtensionFolderFind, InstalledFirstThenTheSourceTreeFromTheBuildTree) {
    struct Case {
        const char* name;
        const char* executable;
        bool installed;
        bool sourceManifest;
        const char* found;  // relative to the case's folder; "" for none
    };
    // "build-other" begins with the same letters as "build" but is a different folder, so
    // comparing the paths as plain text would wrongly accept it as the build tree.
    const Case cases[] = {
        {"installed program", "prefix/bin/kesto", true, true, "prefix/share/kesto/extension"},
        {"build tree", "build/src/app/kesto", false, true, "source/extension"},
        {"installed layout inside the build tree wins", "build/bin/kesto", true, true,
         "build/share/kesto/extension"},
        {"installed without its extension", "prefix/bin/kesto", false, true, ""},
        {"a tree named like the build tree", "build-other/src/app/kesto", false, true, ""},
        {"source tree without a manifest", "build/src/app/kesto", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path executable = dir.path() / c.executable;
        write(executable, "");
        // The installed extension is placed relative to the program, two levels up:
        // prefix/bin/kesto leads to prefix, and from there to prefix/share/kesto/extension.
        if (c.installed)
            write(executable.parent_path().parent_path() / "share/kesto/extension/manifest.json",
                  "{}");
        // The source folder exists in every case and only its manifest varies, so the folder alone
        // must not be enough to be found.
        fs::create_directories(dir.path() / "source/extension");
        if (c.sourceManifest)
            write(dir.path() / "source/extension/manifest.json", "{}");
        const auto found = ExtensionFolder::find(executable, dir.path() / "build",
                                                 dir.path() / "source/extension");
        // Looks at the first character: an empty string means that nothing should be found.
        if (*c.found)
            EXPECT_EQ(found, std::optional(dir.path() / c.found));
        else
            EXPECT_EQ(found, std::nullopt);
    }
    // These tests run from the build tree, as "Add to Chrome" does during
    // development: the extension of the source tree is found.
    EXPECT_EQ(ExtensionFolder::bundled(), std::optional(fs::path(KESTO_SOURCE_DIR) / "extension"));
}

TEST(BrowserConnectView, ButtonsPerBrowserAndTheHintOnlyAfterARealCopy) {
    test::ModelHarness harness;
    harness.build();
    test::TempDir dir;
    const fs::path source = dir.path() / "extension";
    const fs::path destination = dir.path() / "Kesto/BrowserExtension";
    std::vector<BrowserLinks::Browser> browsers = {{"Chrome", false}, {"Firefox", true}};
    bool haveSource = false;
    BrowserConnectView::Places places;
    // The functions capture the test's variables by reference, so later changes to browsers and
    // haveSource reach the view without building it again.
    places.browsers = [&] { return browsers; };
    places.source = [&]() -> std::optional<fs::path> {
        if (!haveSource)
            return std::nullopt;
        return source;
    };
    places.destination = destination;
    BrowserConnectView view(harness.model->parts().desktop, places);

    std::vector<std::pair<QString, bool>> buttons;
    // Collects each button's text together with whether it can be pressed: Chrome's is enabled,
    // while Firefox's only announces that it is coming.
    for (QPushButton* button : view.findChildren<QPushButton*>())
        buttons.emplace_back(button->text(), button->isEnabled());
    EXPECT_EQ(buttons,
              (std::vector<std::pair<QString, bool>>{{QStringLiteral("Thêm vào Chrome"), true},
                                                     {QStringLiteral("Firefox: sắp có"), false}}));
    EXPECT_FALSE(view.findChildren<QPushButton*>()[1]->toolTip().isEmpty());

    // There is no source yet, so the click must show an error, keep the manual steps hidden and
    // leave the clipboard as it was.
    harness.desktop.copy("kept");
    view.findChildren<QPushButton*>()[0]->click();
    EXPECT_FALSE(view.manualShown());
    EXPECT_TRUE(view.errorShown().has_value());
    EXPECT_EQ(harness.desktop.clipboard, "kept");

    // The same view is clicked again now that a source exists; the success must also clear the
    // error left by the first click.
    haveSource = true;
    write(source / "manifest.json", "{}");
    view.findChildren<QPushButton*>()[0]->click();
    EXPECT_TRUE(view.manualShown());
    EXPECT_FALSE(view.errorShown().has_value());
    EXPECT_EQ(harness.desktop.clipboard, "chrome://extensions");
    EXPECT_TRUE(fs::exists(destination / "manifest.json"));

    // A browser gone since the buttons were made gets nothing.
    harness.desktop.copy("kept again");
    // Taken as a copy, because the next line empties the vector and a reference into it would no
    // longer be valid.
    const BrowserLinks::Browser chrome = browsers[0];
    browsers = {};
    view.add(chrome);
    EXPECT_EQ(harness.desktop.clipboard, "kept again");
}

// Every text a person can read or hear in a window: labels, buttons,
// tooltips and accessible names.
QStringList textsOf(const QWidget& window) {
    QStringList texts;
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        texts << widget->toolTip() << widget->accessibleName();
        // Labels and buttons keep their text in different classes, so each is tried by a cast.
        // QAbstractButton also covers check boxes and radio buttons, not just push buttons.
        if (const auto* label = qobject_cast<const QLabel*>(widget))
            texts << label->text();
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            texts << button->text();
    }
    return texts;
}

// Linux has no Safari: the first-run guide and the settings speak only of the
// browsers the user may have, in either language.
TEST(BrowserConnectView, TheGuideAndTheSettingsNameNoBrowserLinuxLacks) {
    const std::pair<Language, QString> cases[] = {
        {Language::vietnamese,
         QStringLiteral("Chrome, Edge, Brave…: cài trong khoảng 1 phút. Tiện ích chỉ nói chuyện "
                        "với Mirelund trên máy này.")},
        {Language::english,
         QStringLiteral("Chrome, Edge, Brave…: about a minute to install. The extension only "
                        "talks to Mirelund on this computer.")},
    };
    // Each round switches the language before the guide and the settings window are created, so
    // both are built in the language being checked.
    for (const auto& [language, caption] : cases) {
        test::ModelHarness harness;
        harness.build();
        ScopedLanguage scoped{language};
        test::FakeSheetServices services;
        OnboardingSheet guide(harness.model->parts(), BrowserConnectView::systemPlaces(), nullptr);
        // On to the browsers' page, as "Tiếp" does.
        guide.findChild<QPushButton*>(QStringLiteral("main"))->click();
        SettingsWindow* settings =
            SettingsWindow::showFor(harness.model->parts(), services.services());
        for (const QWidget* window :
             {static_cast<const QWidget*>(&guide), static_cast<const QWidget*>(settings)}) {
            const QStringList texts = textsOf(*window);
            // The caption has to match one whole text exactly, whereas the loop below looks for
            // the unwanted name anywhere inside each text.
            EXPECT_TRUE(texts.contains(caption)) << caption.toStdString();
            for (const QString& text : texts)
                EXPECT_FALSE(text.contains(QStringLiteral("Safari"))) << text.toStdString();
        }
        // showFor gives back a plain pointer. The window was built on this round's harness and
        // services, so it is deleted before they go out of scope.
        delete settings;
    }
}

}  // namespace
}  // namespace kesto
