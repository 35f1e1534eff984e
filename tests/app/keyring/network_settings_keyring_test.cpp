// Run through tests/support/test_session.sh, which provides a throw-away
// gnome-keyring in a private D-Bus session and a temporary HOME.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <fstream>

#include "app/model/app_model.h"
#include "app/model/background_work.h"
#include "app/model/intake.h"
#include "app/model/qt_executor.h"
#include "app/sheets/network_settings.h"
#include "core/engine/item_downloader.h"
#include "core/engine/kesto_net.h"
#include "core/engine/site_logins.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/support/user_defaults.h"
#include "support/fake_desktop.h"
#include "support/fault_server.h"
#include "support/live_engine.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// The application model over the real manager with real downloaders and
// probes, on the Qt event loop.
struct LiveModel {
    test::TempDir dir;
    QtExecutor executor;
    BackgroundWork background{executor};
    test::FakeDesktop desktop;
    UserDefaults defaults{dir.path() / "defaults.json"};
    UsageCounter usage{defaults, true};
    std::unique_ptr<AppModel> model;

    LiveModel() {
        DownloadManager::Services services = test::liveServices(defaults, usage);
        services.trash = [](const fs::path&) { return true; };
        model = std::make_unique<AppModel>(
            executor, background, desktop, std::make_unique<ItemStore>(dir.path() / "items.json"),
            test::liveSettings(dir.path()), std::move(services), false);
    }

    // Adds one link and waits (bounded) until it has ended one way or another.
    const DownloadItem* download(const std::string& url) {
        bool added = false;
        model->intake().add({*Url::parse(url)}, std::nullopt, false, [&] { added = true; });
        if (!QTest::qWaitFor([&] { return added; }, 20000))
            return nullptr;
        const DownloadItem* found = nullptr;
        const bool ended = QTest::qWaitFor(
            [&] {
                for (const auto& item : model->manager().items()) {
                    if (item.url.string() == url && (item.state == DownloadState::completed ||
                                                     item.state == DownloadState::failed ||
                                                     item.state == DownloadState::needsNewLink))
                        found = &item;
                }
                return found != nullptr;
            },
            30000);
        return ended ? found : nullptr;
    }
};

class NetworkSettingsKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("KESTO_TEST_HOME"), nullptr) << "run through test_session.sh";
        clear();
    }
    void TearDown() override { clear(); }
    static void clear() {
        for (const auto& [server, account] : SiteLogins::entries())
            SiteLogins::remove(server);
    }
};

std::vector<QString> rows(NetworkSettings& tab) {
    std::vector<QString> texts;
    for (QWidget* row : tab.findChildren<QWidget*>(QStringLiteral("loginRow"))) {
        if (row->isHidden())
            continue;
        for (QLabel* label : row->findChildren<QLabel*>()) {
            if (!label->text().isEmpty())
                texts.push_back(label->text());
        }
    }
    return texts;
}

void typeAndSave(NetworkSettings& tab, const std::string& host, const char* user,
                 const char* pass) {
    tab.findChild<QLineEdit*>(QStringLiteral("loginHost"))->setText(QString::fromStdString(host));
    tab.findChild<QLineEdit*>(QStringLiteral("loginUser"))->setText(QString::fromUtf8(user));
    tab.findChild<QLineEdit*>(QStringLiteral("loginPass"))->setText(QString::fromUtf8(pass));
    tab.findChild<QPushButton*>(QStringLiteral("loginSave"))->click();
}

TEST_F(NetworkSettingsKeyring, LoginsTypedIntoTheTabAreKeptAndUsedForDownloads) {
    ScopedLanguage language{Language::english};
    LiveModel live;
    test::FaultServer server;
    const std::string body = "private bytes for alice's eyes only";
    server.addResource("/private.bin", body);
    server.setFaults("/private.bin",
                     test::Faults{.basicAuth = std::pair<std::string, std::string>{"bob", "pw-2"}});
    const std::string url = server.url("/private.bin");

    NetworkSettings tab(live.model->parts(), NetworkSettings::systemKeyring());
    EXPECT_TRUE(rows(tab).empty());

    // Without a login the server refuses the download.
    const DownloadItem* refused = live.download(url);
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(refused->state, DownloadState::completed);
    const Uuid refusedId = refused->id;
    live.model->manager().remove(refusedId, true);

    // Typed as a whole link in capitals: stored under the bare host.
    typeAndSave(tab, "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/private.bin", "alice",
                "pw-1");
    EXPECT_EQ(SiteLogins::find("127.0.0.1"), (SiteLogins::Login{"127.0.0.1", "alice", "pw-1"}));
    EXPECT_EQ(rows(tab), std::vector<QString>{QStringLiteral("127.0.0.1 · alice")});

    // Saving the server again replaces its login.
    typeAndSave(tab, "127.0.0.1", "bob", "pw-2");
    EXPECT_EQ(SiteLogins::find("127.0.0.1"), (SiteLogins::Login{"127.0.0.1", "bob", "pw-2"}));
    EXPECT_EQ(rows(tab), std::vector<QString>{QStringLiteral("127.0.0.1 · bob")});
    EXPECT_EQ(SiteLogins::all(), std::vector<std::string>{"127.0.0.1 · bob"});

    const DownloadItem* done = live.download(url);
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(done->state, DownloadState::completed) << done->errorMessage.value_or("");
    std::ifstream in(done->destinationURL(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), body);
    EXPECT_EQ(server.requestsFor("/private.bin").back().header("Authorization"),
              KestoNet::basicAuthorization("bob", "pw-2"));

    // Removal takes the stored server out of the keyring.
    for (QWidget* row : tab.findChildren<QWidget*>(QStringLiteral("loginRow"))) {
        if (!row->isHidden())
            row->findChild<QPushButton*>()->click();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(rows(tab).empty());
    EXPECT_TRUE(SiteLogins::all().empty());
    EXPECT_FALSE(SiteLogins::find("127.0.0.1").has_value());
}

TEST_F(NetworkSettingsKeyring, AKeyringThatRefusesToSaveShowsAnErrorAndKeepsTheForm) {
    ScopedLanguage language{Language::english};
    LiveModel live;
    NetworkSettings tab(live.model->parts(), NetworkSettings::systemKeyring());
    // The default collection, where new logins go, is locked with no one to
    // answer the unlock prompt: as when the user cancels it.
    ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets "
                          "--object-path /org/freedesktop/secrets "
                          "--method org.freedesktop.Secret.Service.Lock "
                          "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
              0);
    typeAndSave(tab, "files.example.com", "alice", "pw");
    auto* error = tab.findChild<QLabel*>(QStringLiteral("loginError"));
    EXPECT_FALSE(error->isHidden());
    EXPECT_FALSE(error->text().isEmpty());
    EXPECT_EQ(tab.findChild<QLineEdit*>(QStringLiteral("loginPass"))->text(), QStringLiteral("pw"));
    EXPECT_TRUE(rows(tab).empty());

    ASSERT_EQ(std::system(("printf %s \"$KESTO_TEST_KEYRING_PASSWORD\" | /usr/bin/python3 " +
                           std::string(KESTO_SOURCE_DIR) + "/tests/keyring/unlock_keyring.py")
                              .c_str()),
              0);
    tab.findChild<QPushButton*>(QStringLiteral("loginSave"))->click();
    EXPECT_TRUE(error->isHidden());
    EXPECT_EQ(rows(tab), std::vector<QString>{QStringLiteral("files.example.com · alice")});
}

}  // namespace
}  // namespace kesto

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
