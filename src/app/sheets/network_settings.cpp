/*
 * Builds the settings tab for proxy, site logins and file marking, and keeps it in step with two
 * stores. Proxy and marking go through the binder: edits are written to the settings, and the
 * `onChange` callback fills the fields from them. Logins go through the `Keyring` functions, which
 * answer by callback. A save or removal raises `m_changing`, which holds back further changes
 * until the answer comes; then the stored logins are read again and `showLogins` rebuilds the
 * rows.
 */
#include "app/sheets/network_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <charconv>

#include "app/model/app_model.h"
#include "app/model/model_parts.h"
#include "app/sheets/settings_binder.h"
#include "core/engine/download_manager.h"
#include "core/engine/site_logins.h"
#include "core/model/localization.h"
#include "core/support/ascii.h"
#include "core/support/url.h"

namespace kesto {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A line with a symbol in front, as the proxy status and the login rows use.
QWidget* symbolLine(const QString& symbol, const QColor& color, QLabel* text, QWidget* parent) {
    // The icon is made as the row's first label, and `text` joins the row after it when the layout
    // takes it in. `build` relies on this order when it searches the row for a label and expects
    // the icon.
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(line);
    icon->setPixmap(SettingsForm::symbol(symbol, color, 14));
    icon->setAccessibleName({});
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(text, 1);
    return line;
}

}  // namespace

NetworkSettings::ProxyStatus NetworkSettings::proxyStatus(const KestoSettings& settings) {
    // A usable proxy needs no line whether it is switched on or not, so this comes before the
    // switch is looked at.
    if (settings.proxy.isValid())
        return ProxyStatus::none;
    // Switched on, even an empty host is reported. Switched off, as below, a host that is empty or
    // just blanks counts as nothing typed and stays unmentioned.
    if (settings.proxyOn)
        return ProxyStatus::invalid;
    if (!settings.proxy.trimmedHost().empty())
        return ProxyStatus::hostToFix;
    return ProxyStatus::none;
}

std::expected<std::string, std::string> NetworkSettings::loginServer(std::string_view typed) {
    const std::string_view text = ascii::trim(typed);
    if (text.empty())
        return std::unexpected(L("Tên miền không hợp lệ."));
    for (char c : text) {
        if (ascii::isSpace(c))
            return std::unexpected(L("Tên miền không được có khoảng trắng."));
    }
    // Read as a link whatever the letter case of its scheme; a bare domain
    // gets one, so that an account, a port or a path are told apart the same
    // way in both cases.
    std::optional<Url> url;
    if (text.find("://") != std::string_view::npos)
        url = Url::parse(text);
    else
        url = Url::parse("http://" + std::string(text));
    if (!url || url->host().empty())
        return std::unexpected(L("Tên miền không hợp lệ."));
    // Logins are looked up by the host alone, so the port is left out, and
    // an account or password typed into the address never reaches the
    // keyring's visible attributes.
    return ascii::lowered(url->host());
}

NetworkSettings::Keyring NetworkSettings::systemKeyring(std::chrono::milliseconds bound) {
    // Listing may ask to unlock as well: it is bounded the same way.
    Keyring keyring;
    // The functions outlive this call, so they hold `bound` by value. They ask for the store when
    // they are called, not here.
    keyring.entries = [bound](std::function<void(Keyring::Entries)> done) {
        SiteLogins::store().entriesAsync(bound, std::move(done));
    };
    keyring.save = [bound](const std::string& server, const std::string& user,
                           const std::string& password, std::function<void(bool)> done) {
        SiteLogins::store().saveAsync(server, user, password, bound, std::move(done));
    };
    keyring.remove = [bound](const std::string& server, std::function<void(bool)> done) {
        SiteLogins::store().removeAsync(server, bound, std::move(done));
    };
    return keyring;
}

NetworkSettings::NetworkSettings(const ModelParts& parts, Keyring keyring, QWidget* parent)
    : QWidget(parent), m_keyring(std::move(keyring)) {
    // The order matters: `build` makes its toggles through the binder, and the keyring may answer
    // `reloadLogins` at once, when `showLogins` already needs the labels and layouts that `build`
    // creates.
    m_binder = new SettingsBinder(parts.model, parts.manager, this);
    build();
    reloadLogins();
}

void NetworkSettings::build() {
    auto* page = new QVBoxLayout(this);
    page->setSpacing(14);

    // Proxy.
    QVBoxLayout* proxy = nullptr;
    page->addWidget(SettingsForm::section(q(L("Proxy")), proxy, this));
    auto* proxyOn = m_binder->toggle(q(L("Tải qua proxy")), &KestoSettings::proxyOn);
    proxyOn->setObjectName(QStringLiteral("proxyOn"));
    proxy->addWidget(proxyOn);

    auto* kindRow = new QHBoxLayout;
    auto* kindLabel = new QLabel(q(L("Loại")));
    auto* kind = new QComboBox;
    kind->setObjectName(QStringLiteral("proxyKind"));
    kind->setAccessibleName(q(L("Loại proxy")));
    // The second argument is the value stored as the proxy's kind; the first is just what the user
    // sees.
    kind->addItem(QStringLiteral("HTTP/HTTPS"), QStringLiteral("http"));
    kind->addItem(QStringLiteral("SOCKS5"), QStringLiteral("socks"));
    kindLabel->setBuddy(kind);
    kindRow->addWidget(kindLabel);
    kindRow->addStretch(1);
    kindRow->addWidget(kind);
    proxy->addLayout(kindRow);

    auto* serverRow = new QHBoxLayout;
    auto* host = new QLineEdit;
    host->setObjectName(QStringLiteral("proxyHost"));
    host->setPlaceholderText(q(L("Máy chủ (vd. 10.0.0.2)")));
    host->setAccessibleName(q(L("Máy chủ proxy")));
    auto* port = new QLineEdit;
    port->setObjectName(QStringLiteral("proxyPort"));
    port->setPlaceholderText(q(L("Cổng")));
    port->setAccessibleName(q(L("Cổng proxy")));
    port->setFixedWidth(80);
    // Accepts up to nine digits, or none, which always fits the integer parsed below. It does not
    // hold the port to 65535: a number such as 70000 can be typed and reaches the settings.
    port->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), port));
    serverRow->addWidget(host, 1);
    serverRow->addWidget(port);
    proxy->addLayout(serverRow);

    auto* statusText = new QLabel;
    statusText->setWordWrap(true);
    statusText->setObjectName(QStringLiteral("proxyStatus"));
    QFont small = statusText->font();
    small.setPointSizeF(small.pointSizeF() * 0.88);
    statusText->setFont(small);
    auto* invalidLine = symbolLine(QStringLiteral("exclamationmark.triangle.fill"),
                                   SettingsForm::color(SettingsForm::Tint::bad), statusText, this);
    proxy->addWidget(invalidLine);

    m_binder->onChange([=, this](const KestoSettings& s) {
        {
            // Without the blocker, setting the index would emit `currentIndexChanged`, whose
            // handler writes the settings while they are being shown. A kind other than "socks"
            // shows as HTTP/HTTPS.
            const QSignalBlocker quiet(kind);
            kind->setCurrentIndex(s.proxy.kind == "socks" ? 1 : 0);
        }
        // `setText` moves the caret to the end, so it is skipped when the field already holds the
        // stored host. Otherwise a user typing in the middle of the name could lose their place.
        if (host->text() != q(s.proxy.host)) {
            const QSignalBlocker quiet(host);
            host->setText(q(s.proxy.host));
        }
        // The port is stored when editing ends, so a focused field may hold a half-typed number
        // that a change elsewhere must not overwrite.
        if (!port->hasFocus())
            port->setText(QString::number(s.proxy.port));
        kind->setEnabled(s.proxyOn);
        kindLabel->setEnabled(s.proxyOn);
        host->setEnabled(s.proxyOn);
        port->setEnabled(s.proxyOn);

        const ProxyStatus status = proxyStatus(s);
        invalidLine->setVisible(status != ProxyStatus::none);
        if (status == ProxyStatus::invalid) {
            statusText->setText(
                q(L("Proxy chưa hợp lệ: cần tên máy chủ (vd. 10.0.0.2) và cổng "
                    "từ 1 đến 65535. Khi chưa sửa, Mirelund tải không qua proxy.")));
            SettingsForm::paintText(statusText, SettingsForm::Tint::bad);
            // Finds the icon, the first label in the row, and not `statusText`. The picture is set
            // again because the other status swaps it.
            invalidLine->findChild<QLabel*>()->setPixmap(
                SettingsForm::symbol(QStringLiteral("exclamationmark.triangle.fill"),
                                     SettingsForm::color(SettingsForm::Tint::bad), 14));
        } else if (status == ProxyStatus::hostToFix) {
            statusText->setText(
                q(L("Tên máy chủ proxy đã lưu chưa đúng — sửa lại trước khi bật proxy.")));
            // Starts from the tab's own palette, as the text may still carry the warning colour.
            // The icon below takes its colour from the finished label, so it has to come last.
            statusText->setPalette(palette());
            SettingsForm::makeSecondary(statusText);
            invalidLine->findChild<QLabel*>()->setPixmap(
                SettingsForm::symbol(QStringLiteral("info.circle"),
                                     statusText->palette().color(QPalette::WindowText), 14));
        }
    });
    connect(kind, &QComboBox::currentIndexChanged, this, [this, kind](int) {
        // The new index is not used: the item's data holds the value to store.
        const std::string value = kind->currentData().toString().toStdString();
        m_binder->write([&](KestoSettings& s) { s.proxy.kind = value; });
    });
    // `textEdited` reports the user's typing and not `setText`, so filling the field from the
    // settings does not write back. The host is stored with every edit, so the status line can
    // follow the typing.
    connect(host, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string value = text.toStdString();
        m_binder->write([&](KestoSettings& s) { s.proxy.host = value; });
    });
    connect(port, &QLineEdit::editingFinished, this, [this, port] {
        const std::string text = port->text().toStdString();
        int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The number must take up the whole text. An empty field passes the validator and ends up
        // here, where the stored port is put back; "08080" is read as 8080.
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            port->setText(QString::number(m_binder->settings().proxy.port));
            return;
        }
        m_binder->write([value](KestoSettings& s) { s.proxy.port = value; });
    });

    // Site logins.
    QVBoxLayout* logins = nullptr;
    page->addWidget(SettingsForm::section(q(L("Đăng nhập theo trang")), logins, this));
    m_noLogins = new QLabel(q(L("Chưa lưu đăng nhập nào.")));
    SettingsForm::makeSecondary(m_noLogins);
    logins->addWidget(m_noLogins);
    // Stays empty until the keyring answers and `showLogins` fills it.
    m_loginRows = new QVBoxLayout;
    m_loginRows->setSpacing(4);
    logins->addLayout(m_loginRows);

    m_host = new QLineEdit;
    m_host->setObjectName(QStringLiteral("loginHost"));
    m_host->setPlaceholderText(q(L("Tên miền (vd. %@)", "tep.hoanglongsoft.vn")));
    m_host->setAccessibleName(q(L("Tên miền")));
    m_user = new QLineEdit;
    m_user->setObjectName(QStringLiteral("loginUser"));
    m_user->setPlaceholderText(q(L("Tài khoản")));
    m_user->setAccessibleName(q(L("Tài khoản")));
    m_pass = new QLineEdit;
    m_pass->setObjectName(QStringLiteral("loginPass"));
    m_pass->setEchoMode(QLineEdit::Password);
    m_pass->setPlaceholderText(q(L("Mật khẩu")));
    m_pass->setAccessibleName(q(L("Mật khẩu")));
    logins->addWidget(m_host);
    auto* account = new QHBoxLayout;
    account->addWidget(m_user);
    account->addWidget(m_pass);
    logins->addLayout(account);

    m_loginError = new QLabel;
    m_loginError->setObjectName(QStringLiteral("loginError"));
    m_loginError->setWordWrap(true);
    SettingsForm::paintText(m_loginError, SettingsForm::Tint::bad);
    m_loginError->hide();
    m_waiting =
        new QLabel(q(L("Đang chờ chuỗi khoá… (có thể hệ thống đang hỏi mật khẩu mở khoá)")));
    m_waiting->setObjectName(QStringLiteral("loginWaiting"));
    m_waiting->setWordWrap(true);
    SettingsForm::makeSecondary(m_waiting);
    m_waiting->hide();
    m_save = new QPushButton(q(L("Lưu")));
    m_save->setObjectName(QStringLiteral("loginSave"));
    auto* saveRow = new QHBoxLayout;
    saveRow->addWidget(m_loginError, 1);
    saveRow->addWidget(m_waiting, 1);
    saveRow->addStretch(0);
    saveRow->addWidget(m_save, 0, Qt::AlignTop);
    logins->addLayout(saveRow);
    logins->addWidget(SettingsForm::caption(
        q(L("Dùng cho máy chủ tệp cần tên + mật khẩu. Lưu trong chuỗi khoá của hệ thống "
            "(Secret Service), không ghi ra tệp."))));

    // The password field is not watched, because Save asks for a domain and an account but allows
    // an empty password.
    connect(m_host, &QLineEdit::textChanged, this, &NetworkSettings::enableButtons);
    connect(m_user, &QLineEdit::textChanged, this, &NetworkSettings::enableButtons);
    enableButtons();
    connect(m_save, &QPushButton::clicked, this, &NetworkSettings::saveLogin);
    connect(m_pass, &QLineEdit::returnPressed, this, [this] {
        // Return obeys the button's state, so it cannot save without a domain or account, or while
        // another change waits.
        if (m_save->isEnabled())
            saveLogin();
    });

    // Safety.
    QVBoxLayout* safety = nullptr;
    page->addWidget(SettingsForm::section(q(L("An toàn")), safety, this));
    auto* mark = m_binder->toggle(q(L("Ghi nguồn tải vào thuộc tính của tệp "
                                      "(user.xdg.origin.url) để biết tệp đến từ đâu")),
                                  &KestoSettings::quarantineFiles);
    mark->setObjectName(QStringLiteral("quarantineFiles"));
    safety->addWidget(mark);
    page->addStretch(1);
}

// Works out the state of Save and the rows' remove buttons from `m_changing` and the fields. Call
// it after any change to the flag or the rows; edits to the two fields reach it by signal.
void NetworkSettings::enableButtons() {
    m_save->setEnabled(!m_changing && !m_host->text().isEmpty() && !m_user->text().isEmpty());
    for (QWidget* row : m_rowWidgets) {
        if (auto* remove = row->findChild<QPushButton*>())
            remove->setEnabled(!m_changing);
    }
}

void NetworkSettings::setChanging(bool changing) {
    m_changing = changing;
    m_waiting->setVisible(changing);
    // The old error goes when a change starts, as it shares its line with the waiting text. Ending
    // a change leaves the error alone, so callers show a new one after `setChanging(false)`.
    if (changing)
        m_loginError->hide();
    enableButtons();
}

void NetworkSettings::saveLogin() {
    if (m_changing)
        return;
    const auto server = loginServer(m_host->text().toStdString());
    // A domain that cannot be used is answered here, before the tab starts waiting and without
    // asking the keyring.
    if (!server) {
        m_loginError->setText(q(server.error()));
        m_loginError->show();
        return;
    }
    // The keyring may first ask the user to unlock it, or never answer: the
    // tab waits without holding the window.
    setChanging(true);
    m_keyring.save(*server, m_user->text().toStdString(), m_pass->text().toStdString(),
                   m_lifetime.guard([this](bool saved) {
                       setChanging(false);
                       if (!saved) {
                           // The fields keep what was typed, so the user can unlock the keyring
                           // and press Save again.
                           m_loginError->setText(
                               q(L("Không lưu được đăng nhập vào chuỗi khoá của hệ thống "
                                   "(chuỗi khoá đang khoá hoặc không chạy).")));
                           m_loginError->show();
                           return;
                       }
                       m_loginError->hide();
                       // Emptying the domain and account also disables Save, through their
                       // `textChanged` signals.
                       m_host->clear();
                       m_user->clear();
                       m_pass->clear();
                       reloadLogins();
                   }));
}

void NetworkSettings::removeLogin(const std::string& server) {
    if (m_changing)
        return;
    // Raised before the call for the same reason as in `saveLogin`.
    setChanging(true);
    // The result is not looked at: the list is read again either way, and so shows what the
    // keyring reports as stored.
    m_keyring.remove(server, m_lifetime.guard([this](bool) {
        setChanging(false);
        reloadLogins();
    }));
}

void NetworkSettings::reloadLogins() {
    m_keyring.entries(
        m_lifetime.guard([this](const Keyring::Entries& entries) { showLogins(entries); }));
}

void NetworkSettings::showLogins(const Keyring::Entries& entries) {
    // A row's own button may be what asked for this: rows go later.
    for (QWidget* row : m_rowWidgets) {
        // `deleteLater` leaves the row alive until control is back in the event loop, so it is
        // hidden and taken out of the layout now. Otherwise it would show among the new rows.
        row->hide();
        m_loginRows->removeWidget(row);
        row->deleteLater();
    }
    // Drops the pointers before the rows are deleted, so that `enableButtons` never reaches a row
    // that is gone.
    m_rowWidgets.clear();
    m_noLogins->setVisible(entries.empty());
    for (const auto& [server, account] : entries) {
        auto* row = new QWidget(this);
        row->setObjectName(QStringLiteral("loginRow"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel(row);
        icon->setPixmap(SettingsForm::symbol(QStringLiteral("key.fill"),
                                             SettingsForm::color(SettingsForm::Tint::amber), 14));
        auto* text = new QLabel(q(server + " · " + account), row);
        // Server and account come from the keyring, and markup in them should show as characters,
        // not be rendered.
        text->setTextFormat(Qt::PlainText);
        auto* remove = new QPushButton(q(L("Xoá")), row);
        // The stored server itself is removed, never a piece of the shown text.
        connect(remove, &QPushButton::clicked, this,
                [this, stored = server] { removeLogin(stored); });
        line->addWidget(icon);
        line->addWidget(text, 1);
        line->addWidget(remove);
        m_loginRows->addWidget(row);
        m_rowWidgets.push_back(row);
    }
    // New buttons start enabled. If this list arrives while a save or removal is waiting, they
    // have to be switched off like the others.
    enableButtons();
}

}  // namespace kesto
