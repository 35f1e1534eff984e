// Run through tests/support/test_session.sh, which provides a throw-away
// gnome-keyring in a private D-Bus session and a temporary HOME, or a bare
// bus for the tests' own Secret Service that never answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>

#include "app/model/app_model.h"
#include "app/model/intake.h"
#include "app/model/qt_executor.h"
#include "app/sheets/network_settings.h"
#include "core/engine/item_downloader.h"
#include "core/engine/kesto_net.h"
#include "core/engine/site_logins.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/support/background_work.h"
#include "core/support/user_defaults.h"
#include "keyring/stand_in_secrets.h"
#include "support/fake_desktop.h"
#include "support/fault_server.h"
#include "support/live_engine.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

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

// The keyring answers the tab later: waits (bounded) until it shows `expected`.
bool showsRows(NetworkSettings& tab, const std::vector<QString>& expected) {
    return QTest::qWaitFor([&] { return !tab.waitingForKeyring() && rows(tab) == expected; },
                           10000);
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
    EXPECT_TRUE(showsRows(tab, {QStringLiteral("127.0.0.1 · alice")})) << rows(tab).size();
    EXPECT_EQ(SiteLogins::find("127.0.0.1"), (SiteLogins::Login{"127.0.0.1", "alice", "pw-1"}));

    // Saving the server again replaces its login.
    typeAndSave(tab, "127.0.0.1", "bob", "pw-2");
    EXPECT_TRUE(showsRows(tab, {QStringLiteral("127.0.0.1 · bob")}));
    EXPECT_EQ(SiteLogins::find("127.0.0.1"), (SiteLogins::Login{"127.0.0.1", "bob", "pw-2"}));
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
    EXPECT_TRUE(showsRows(tab, {}));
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
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tab.waitingForKeyring(); }, 10000));
    EXPECT_FALSE(error->isHidden());
    EXPECT_FALSE(error->text().isEmpty());
    EXPECT_EQ(tab.findChild<QLineEdit*>(QStringLiteral("loginPass"))->text(), QStringLiteral("pw"));
    EXPECT_TRUE(rows(tab).empty());

    ASSERT_EQ(std::system(("printf %s \"$KESTO_TEST_KEYRING_PASSWORD\" | /usr/bin/python3 " +
                           std::string(KESTO_SOURCE_DIR) + "/tests/keyring/unlock_keyring.py")
                              .c_str()),
              0);
    tab.findChild<QPushButton*>(QStringLiteral("loginSave"))->click();
    EXPECT_TRUE(showsRows(tab, {QStringLiteral("files.example.com · alice")}));
    EXPECT_TRUE(error->isHidden());
}

// A keyring that asks to be unlocked and never hears back: Save returns at
// once, the tab says it waits and stays usable while the window goes on
// turning, and after the bound the form shows the keyring's message with
// what was typed still in it. A tab closed while it waits goes quietly.
TEST(NetworkSettingsUnanswered, SaveWaitsWithoutHoldingTheWindowAndEndsInTheMessage) {
    ScopedLanguage language{Language::english};
    auto& secrets = test::StandInSecrets::shared(test::StandInSecrets::Mode::prompts);
    const size_t storesBefore = secrets.calls("CreateItem");
    LiveModel live;
    // Long enough for the save to reach the prompt, which takes longer
    // under a sanitizer.
    const auto bound = test::scaled(std::chrono::milliseconds(1500));
    const double boundSeconds = std::chrono::duration<double>(bound).count();
    NetworkSettings tab(live.model->parts(), NetworkSettings::systemKeyring(bound));
    ASSERT_TRUE(showsRows(tab, {}));

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(50);
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    typeAndSave(tab, "files.example.com", "alice", "pw");
    EXPECT_LT(seconds(), test::scaled(0.2));
    EXPECT_TRUE(tab.waitingForKeyring());
    EXPECT_FALSE(tab.findChild<QLabel*>(QStringLiteral("loginWaiting"))->isHidden());
    EXPECT_FALSE(tab.findChild<QPushButton*>(QStringLiteral("loginSave"))->isEnabled());

    // The rest of the tab works meanwhile.
    const bool proxyWas = live.model->manager().settings().proxyOn;
    tab.findChild<QCheckBox*>(QStringLiteral("proxyOn"))->click();
    EXPECT_NE(live.model->manager().settings().proxyOn, proxyWas);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab.waitingForKeyring(); },
                                static_cast<int>(test::scaled(10000.0))));
    const double ended = seconds();
    EXPECT_GT(ended, boundSeconds - 0.1);
    EXPECT_LT(ended, boundSeconds + test::scaled(1.5));
    EXPECT_GT(ticks, static_cast<int>(ended * 20 * 0.6));
    auto* error = tab.findChild<QLabel*>(QStringLiteral("loginError"));
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text().toStdString(), L("Không lưu được đăng nhập vào chuỗi khoá của hệ thống "
                                             "(chuỗi khoá đang khoá hoặc không chạy)."));
    EXPECT_TRUE(tab.findChild<QLabel*>(QStringLiteral("loginWaiting"))->isHidden());
    EXPECT_EQ(tab.findChild<QLineEdit*>(QStringLiteral("loginPass"))->text(), QStringLiteral("pw"));
    EXPECT_TRUE(tab.findChild<QPushButton*>(QStringLiteral("loginSave"))->isEnabled());
    // It was asked, and asked to unlock.
    EXPECT_EQ(secrets.calls("CreateItem") - storesBefore, 1u) << secrets.record();
    EXPECT_GE(secrets.calls("Prompt"), 1u) << secrets.record();

    auto closing = std::make_unique<NetworkSettings>(live.model->parts(),
                                                     NetworkSettings::systemKeyring(bound));
    ASSERT_TRUE(showsRows(*closing, {}));
    typeAndSave(*closing, "files.example.com", "alice", "pw");
    EXPECT_TRUE(closing->waitingForKeyring());
    closing.reset();
    QTest::qWait(static_cast<int>(test::scaled(2500.0)));
    EXPECT_EQ(secrets.calls("CreateItem") - storesBefore, 2u) << secrets.record();
}

}  // namespace
}  // namespace kesto

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
