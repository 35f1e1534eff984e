#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/sheets/network_settings.h"
#include "support/fake_keyring.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

TEST(NetworkSettingsProxyStatus, FollowsTheRecord) {
    struct Case {
        bool on;
        const char* host;
        int64_t port;
        NetworkSettings::ProxyStatus status;
    };
    using S = NetworkSettings::ProxyStatus;
    const Case cases[] = {
        {true, "", 8080, S::invalid},
        {false, "   ", 8080, S::none},
        {false, "", 8080, S::none},
        {false, "a b", 8080, S::hostToFix},
        {false, "10.0.0.2", 0, S::hostToFix},
        {true, "10.0.0.2", 0, S::invalid},
        {true, "10.0.0.2", 70000, S::invalid},
        {true, "10.0.0.2", 8080, S::none},
        {false, "10.0.0.2", 8080, S::none},
        {true, " \tproxy.lan\t ", 3128, S::none},
        {true, "proxy/lan", 3128, S::invalid},
        {true, "[::1]", 1, S::none},
        {true, "[::1]", 65535, S::none},
        {true, "[::1]", 65536, S::invalid},
    };
    for (const auto& c : cases) {
        KestoSettings s;
        s.proxyOn = c.on;
        s.proxy.host = c.host;
        s.proxy.port = c.port;
        EXPECT_EQ(NetworkSettings::proxyStatus(s), c.status)
            << c.on << " '" << c.host << "' " << c.port;
    }
}

TEST(NetworkSettingsLoginServer, IsTheLowerCasedHostOfTheTypedAddress) {
    ScopedLanguage language{Language::english};
    struct Case {
        const char* typed;
        std::optional<std::string> server;  // none: refused
    };
    const Case cases[] = {
        {"files.example.com", "files.example.com"},
        {"  Files.Example.COM\t", "files.example.com"},
        {" https://10.0.0.5:8443/share/a.zip ", "10.0.0.5"},
        // The scheme is read in any letter case.
        {"HTTPS://Files.Example.com/x", "files.example.com"},
        {"Http://example.org", "example.org"},
        // Logins are looked up by host: no port.
        {"example.org:8080", "example.org"},
        // An account or password in the address never becomes the server.
        {"alice:s3cret@files.example.com", "files.example.com"},
        {"https://alice:s3cret@files.example.com:444/p", "files.example.com"},
        {"[::1]:8080", "[::1]"},
        {"files.example.com/path/more", "files.example.com"},
        // Inner blanks are refused rather than cut at.
        {"files example.com", std::nullopt},
        {"https://files.example.com/a b", std::nullopt},
        {"files.example.com\nother.com", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"///", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto server = NetworkSettings::loginServer(c.typed);
        EXPECT_EQ(server ? std::optional(*server) : std::nullopt, c.server) << c.typed;
        if (!server) {
            EXPECT_FALSE(server.error().empty()) << c.typed;
        }
    }
}

struct NetworkTab {
    test::ModelHarness harness;
    test::FakeKeyring keyring;
    std::unique_ptr<NetworkSettings> tab;

    NetworkTab() {
        harness.build();
        tab = std::make_unique<NetworkSettings>(harness.model->parts(), keyring.keyring());
    }
    template <typename T>
    T* find(const char* name) {
        return tab->findChild<T*>(QString::fromLatin1(name));
    }
    std::vector<QString> rows() {
        std::vector<QString> texts;
        for (QWidget* row : tab->findChildren<QWidget*>(QStringLiteral("loginRow"))) {
            if (row->isHidden())
                continue;
            const auto labels = row->findChildren<QLabel*>();
            for (QLabel* label : labels) {
                if (!label->text().isEmpty())
                    texts.push_back(label->text());
            }
        }
        return texts;
    }
    void type(const char* host, const char* user, const char* pass) {
        find<QLineEdit>("loginHost")->setText(QString::fromUtf8(host));
        find<QLineEdit>("loginUser")->setText(QString::fromUtf8(user));
        find<QLineEdit>("loginPass")->setText(QString::fromUtf8(pass));
    }
    void save() { find<QPushButton>("loginSave")->click(); }
    QString error() {
        QLabel* label = find<QLabel>("loginError");
        return label->isHidden() ? QString() : label->text();
    }
};

TEST(NetworkSettingsLogins, SaveReplaceAndRemoveByTheStoredServer) {
    NetworkTab t;
    auto* save = t.find<QPushButton>("loginSave");
    EXPECT_FALSE(save->isEnabled());
    t.type("HTTPS://Files.Example.com:8443/dir", "alice", "");
    EXPECT_TRUE(save->isEnabled());  // an empty password is allowed
    t.save();
    EXPECT_EQ(t.keyring.logins.at("files.example.com"),
              (std::pair<std::string, std::string>{"alice", ""}));
    EXPECT_TRUE(t.find<QLineEdit>("loginHost")->text().isEmpty());
    EXPECT_EQ(t.rows(), std::vector<QString>{QStringLiteral("files.example.com · alice")});

    t.type("files.example.com", "bob", "pw");
    t.save();
    EXPECT_EQ(t.rows(), std::vector<QString>{QStringLiteral("files.example.com · bob")});

    // A login stored by another program under a server with blanks is removed
    // by that whole server, not by the first word of its row.
    t.keyring.logins["odd server · x"] = {"carol", "c"};
    t.tab->reloadLogins();
    ASSERT_EQ(t.rows().size(), 2u);
    for (QWidget* row : t.tab->findChildren<QWidget*>(QStringLiteral("loginRow"))) {
        if (!row->isHidden() && row->findChildren<QLabel*>()[1]->text().startsWith("odd"))
            row->findChild<QPushButton*>()->click();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(t.keyring.removed, std::vector<std::string>{"odd server · x"});
    EXPECT_EQ(t.rows(), std::vector<QString>{QStringLiteral("files.example.com · bob")});
}

TEST(NetworkSettingsLogins, RefusedInputAndARefusingKeyringShowAnErrorAndKeepTheForm) {
    NetworkTab t;
    t.type("files example.com", "alice", "pw");
    t.save();
    EXPECT_TRUE(t.keyring.logins.empty());
    EXPECT_FALSE(t.error().isEmpty());
    EXPECT_EQ(t.find<QLineEdit>("loginHost")->text(), QStringLiteral("files example.com"));

    t.keyring.refuseSaves = true;
    t.type("files.example.com", "alice", "pw");
    t.save();
    EXPECT_TRUE(t.keyring.logins.empty());
    EXPECT_FALSE(t.error().isEmpty());
    EXPECT_EQ(t.find<QLineEdit>("loginPass")->text(), QStringLiteral("pw"));
    EXPECT_TRUE(t.rows().empty());
    EXPECT_FALSE(t.find<QLabel>("loginError")->isHidden());

    t.keyring.refuseSaves = false;
    t.save();
    EXPECT_TRUE(t.error().isEmpty());
    EXPECT_EQ(t.rows().size(), 1u);
}

TEST(NetworkSettingsProxy, FieldsAreGreyedWhileOffAndTheStatusLineFollows) {
    NetworkTab t;
    auto* host = t.find<QLineEdit>("proxyHost");
    auto* port = t.find<QLineEdit>("proxyPort");
    auto* status = t.find<QLabel>("proxyStatus");
    auto* statusLine = status->parentWidget();
    EXPECT_FALSE(host->isEnabled());
    EXPECT_FALSE(t.find<QComboBox>("proxyKind")->isEnabled());
    EXPECT_TRUE(statusLine->isHidden());

    t.find<QCheckBox>("proxyOn")->click();
    EXPECT_TRUE(host->isEnabled());
    EXPECT_FALSE(statusLine->isHidden());  // on with no host
    QTest::keyClicks(host, "10.0.0.2");
    EXPECT_EQ(t.harness.manager().settings().proxy.host, "10.0.0.2");
    EXPECT_TRUE(statusLine->isHidden());

    port->setText("70000");
    Q_EMIT port->editingFinished();
    EXPECT_EQ(t.harness.manager().settings().proxy.port, 70000);
    EXPECT_FALSE(statusLine->isHidden());
    port->setText("");
    Q_EMIT port->editingFinished();
    EXPECT_EQ(t.harness.manager().settings().proxy.port, 70000);
    EXPECT_EQ(port->text(), QStringLiteral("70000"));
}

}  // namespace
}  // namespace kesto
