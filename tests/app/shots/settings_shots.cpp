/*
 * Pictures the tabs of the settings window, a login save that waits and is then refused, and the
 * three onboarding steps. Fake services replace the keyring and the browser lookups, so the
 * pictures do not depend on the machine. The fakes and the harness are set up first and must
 * outlive the windows that use them.
 */
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <cstdlib>

#include "app/sheets/browser_connect_view.h"
#include "app/sheets/network_settings.h"
#include "app/sheets/onboarding_sheet.h"
#include "app/sheets/settings_window.h"
#include "shots/sheet_shot.h"
#include "support/fake_sheet_services.h"

namespace kesto {
namespace {

// The same browsers and logins on every machine.
void fixedSurroundings(test::FakeSheetServices& services) {
    // A reference, so the changes land in the services themselves and not in a copy.
    BrowserConnectView::Places& places = services.places;
    places.browsers = [] {
        return std::vector<BrowserLinks::Browser>{
            {"Chrome", false}, {"Brave", false}, {"Vivaldi", false}, {"Firefox", true}};
    };
    places.source = [] { return std::nullopt; };
    // With no source and a destination that should not exist, an extension installed on the
    // machine cannot change the picture.
    places.destination = "/nonexistent/BrowserExtension";
    services.keyring.logins["files.example.com"] = {"alice", "x"};
    services.keyring.logins["nas.home.lan"] = {"admin", "y"};
}

}  // namespace

KESTO_SHOT(settings) {
    shots::SheetShot shot(env);
    test::ModelHarness& harness = shot.h;
    harness.build();
    test::FakeSheetServices services;
    fixedSurroundings(services);
    // Made before the window opens, so its first picture already has the long folder path and the
    // proxy that is on but has port 0.
    harness.manager().updateSettings([&](KestoSettings& s) {
        s.downloadFolder = "/home/lan/Tải về/Phim và tài liệu học tập/2026";
        s.proxyOn = true;
        s.proxy.host = "10.0.0.2";
        s.proxy.port = 0;
    });
    SettingsWindow* window = SettingsWindow::showFor(harness.model->parts(), services.services());
    env.save(*window, QStringLiteral("settings_general"));
    window->setTab(QStringLiteral("downloads"));
    env.save(*window, QStringLiteral("settings_downloads"));
    window->setTab(QStringLiteral("network"));
    env.save(*window, QStringLiteral("settings_network"));
    // A save the keyring has not answered yet (it may be asking to unlock),
    // then its refusal.
    services.keyring.holdSaves = true;
    // The fields are found by object name and used without a null check, so a renamed widget
    // breaks this group.
    window->findChild<QLineEdit*>(QStringLiteral("loginHost"))->setText("tep.example.vn");
    window->findChild<QLineEdit*>(QStringLiteral("loginUser"))->setText("lan");
    window->findChild<QLineEdit*>(QStringLiteral("loginPass"))->setText("secret");
    window->findChild<QPushButton*>(QStringLiteral("loginSave"))->click();
    env.save(*window, QStringLiteral("settings_network_waiting"));
    for (auto& answer : services.keyring.heldSaves)
        answer(false);
    env.save(*window, QStringLiteral("settings_network_refused"));
    // Deleted by hand while the services and the harness, both locals, still exist.
    delete window;
}

KESTO_SHOT(onboarding) {
    shots::SheetShot shot(env);
    test::ModelHarness& harness = shot.h;
    harness.build();
    test::FakeSheetServices services;
    fixedSurroundings(services);
    // Cleared before the sheet is made, so a value inherited from the shell cannot affect it.
    unsetenv("KESTO_ONBOARD_STEP");
    OnboardingSheet sheet(harness.model->parts(), services.places, nullptr);
    sheet.show();
    for (int step = 0; step < 3; ++step) {
        sheet.setStep(step);
        // Changing the step may start animations; they are ended so that no picture catches one
        // halfway.
        shots::finishAnimations(sheet);
        env.save(sheet, QStringLiteral("onboarding_%1").arg(step));
    }
}

}  // namespace kesto
