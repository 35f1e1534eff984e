#pragma once

#include <QWidget>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/kesto_settings.h"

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

    // The keyring as this tab uses it; tests put a fake one in.
    struct Keyring {
        // Stored logins as (server, account), sorted.
        std::function<std::vector<std::pair<std::string, std::string>>()> entries;
        std::function<bool(const std::string& server, const std::string& user,
                           const std::string& password)>
            save;
        std::function<bool(const std::string& server)> remove;
    };
    static Keyring systemKeyring();

    NetworkSettings(const ModelParts& parts, Keyring keyring, QWidget* parent = nullptr);

    // Reads the stored logins again and lists them.
    void reloadLogins();

  private:
    void build();
    void saveLogin();

    Keyring m_keyring;
    SettingsBinder* m_binder = nullptr;
    QVBoxLayout* m_loginRows = nullptr;
    QLabel* m_noLogins = nullptr;
    QLineEdit* m_host = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_pass = nullptr;
    QPushButton* m_save = nullptr;
    QLabel* m_loginError = nullptr;
    std::vector<QWidget*> m_rowWidgets;
};

}  // namespace kesto
