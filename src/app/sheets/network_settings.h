#pragma once

#include <QWidget>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/site_logins.h"
#include "core/model/kesto_settings.h"
#include "core/support/lifetime_guard.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kesto {

struct ModelParts;
class SettingsBinder;

// The settings tab for the proxy, the per-site logins and the marking of
// downloaded files. Logins live in the keyring, not in the settings record.
class NetworkSettings : public QWidget {
    Q_OBJECT

  public:
    // What the line under the proxy fields says.
    enum class ProxyStatus {
        none,       // the proxy is usable, or nothing was typed
        invalid,    // switched on but unusable: downloads go direct
        hostToFix,  // off, and the stored host would not work when on
    };
    static ProxyStatus proxyStatus(const KestoSettings& settings);

    // The server a typed domain is stored under: the lower-cased host of the
    // text read as a link (with or without a scheme, in any letter case),
    // without account, password, port or path. Fails with the message to show.
    static std::expected<std::string, std::string> loginServer(std::string_view typed);

    // The keyring as this tab uses it; tests put a fake one in. Each call
    // returns at once and answers once, later or at once, on the main thread;
    // one the keyring never answers ends as a failure after a bound.
    struct Keyring {
        // Stored logins as (server, account), sorted.
        using Entries = std::vector<std::pair<std::string, std::string>>;
        std::function<void(std::function<void(Entries)> done)> entries;
        std::function<void(const std::string& server, const std::string& user,
                           const std::string& password, std::function<void(bool saved)> done)>
            save;
        std::function<void(const std::string& server, std::function<void(bool removed)> done)>
            remove;
    };
    // `bound` is how long a change may wait for the user to unlock the keyring.
    static Keyring systemKeyring(std::chrono::milliseconds bound = SiteLogins::Store::changeBound);

    NetworkSettings(const ModelParts& parts, Keyring keyring, QWidget* parent = nullptr);

    // Reads the stored logins again and lists them when the keyring answers.
    void reloadLogins();
    // A save or removal waits for the keyring: the form's buttons wait too.
    bool waitingForKeyring() const { return m_changing; }

  private:
    void build();
    void saveLogin();
    void removeLogin(const std::string& server);
    void showLogins(const Keyring::Entries& entries);
    // Shows (or hides) that a change waits for the keyring.
    void setChanging(bool changing);
    void enableButtons();

    Keyring m_keyring;
    SettingsBinder* m_binder = nullptr;
    QVBoxLayout* m_loginRows = nullptr;
    QLabel* m_noLogins = nullptr;
    QLineEdit* m_host = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_pass = nullptr;
    QPushButton* m_save = nullptr;
    QLabel* m_loginError = nullptr;
    QLabel* m_waiting = nullptr;
    std::vector<QWidget*> m_rowWidgets;
    bool m_changing = false;
    // Answers from the keyring may come after the tab has gone.
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
