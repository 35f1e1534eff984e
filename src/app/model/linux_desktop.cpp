/*
 * Carries out desktop requests through D-Bus, Qt's desktop services and clipboard, and
 * libcanberra. Notifications take the longest path: the first one waits in a queue while the
 * server is asked what it can do, and the answer decides how bodies are written before the queue
 * is sent. Each one the server accepts is remembered under the id it returned, so that later
 * signals find its category and data, and a new one with the same key can replace it. Bus calls
 * are asynchronous, with watchers owned by the object, except in postNow, which blocks. Without a
 * bus, the methods that need it skip their work, log or fall back.
 */
#include "app/model/linux_desktop.h"

#include <canberra.h>

#include <QClipboard>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include "app/base/app_identity.h"
#include "core/model/localization.h"
#include "core/support/log.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kFileManager = QStringLiteral("org.freedesktop.FileManager1");
const QString kFileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");
const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kLoginManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kDesktopEntry = QStringLiteral("kesto");
// A wedged service must not freeze the window for long.
constexpr int kCallTimeoutMs = 2000;

QString qs(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Going through fromLocalFile keeps special characters part of the path: in "a#1.zip" the "#" is
// not taken for the start of a fragment.
QUrl fileUrl(const fs::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

std::string errorText(const QDBusError& error) {
    return (error.name() + QStringLiteral(": ") + error.message()).toStdString();
}

}  // namespace

LinuxDesktop::LinuxDesktop(QDBusConnection session, QDBusConnection system, QObject* parent)
    : QObject(parent), m_session(std::move(session)), m_system(std::move(system)) {
    if (!m_session.isConnected()) {
        KESTO_LOG(desktop, info,
                  "no session bus (" + errorText(m_session.lastError()) +
                      "): no notifications, file manager or launcher badge");
    } else {
        // The bus matches these slots by their signature text, so the argument types named here
        // must stay in step with the declarations; a mismatch shows up at run time, not when
        // building.
        m_session.connect(kNotifications, kNotificationsPath, kNotifications,
                          QStringLiteral("ActionInvoked"), this,
                          SLOT(actionInvoked(uint, QString)));
        m_session.connect(kNotifications, kNotificationsPath, kNotifications,
                          QStringLiteral("NotificationClosed"), this,
                          SLOT(notificationClosed(uint, uint)));
        // A server that starts, stops or is replaced may speak otherwise.
        m_notificationServer.setConnection(m_session);
        m_notificationServer.setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
        m_notificationServer.addWatchedService(kNotifications);
        // While a question is open its answer may come from the server that just left, so it is
        // asked again at once and the queued notifications keep waiting. In any other state,
        // absent included, the next notification asks.
        connect(&m_notificationServer, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
            if (m_server == Server::asking)
                askCapabilities();
            else
                m_server = Server::unknown;
        });
    }
    // The cast gives null under a plain QCoreApplication or before any application exists. The
    // clipboard is then not watched, so the application object has to be there before this one is
    // built.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app->clipboard(), &QClipboard::dataChanged, this, [this] { ++m_clipboardChanges; });
    }
}

// The context exists only if a sound was played, since playFinishedSound creates it on first use.
LinuxDesktop::~LinuxDesktop() {
    if (m_sound)
        ca_context_destroy(static_cast<ca_context*>(m_sound));
}

// Each question gets its own number, and only the latest one's answer counts. If question 1 is
// open when the server's owner changes, question 2 raises m_asked to 2; the answer to 1 then finds
// 1 != 2 and leaves the state and the queue to the answer to 2.
void LinuxDesktop::askCapabilities() {
    m_server = Server::asking;
    const uint64_t asked = ++m_asked;
    auto call = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                               QStringLiteral("GetCapabilities"));
    // The object owns the watcher and is also the context of the connection, so an answer that
    // arrives after its destruction runs no handler.
    auto* watcher = new QDBusPendingCallWatcher(m_session.asyncCall(call, kCallTimeoutMs), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, asked](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            // The server went or came while this was asked: the newer
            // question answers.
            if (asked != m_asked)
                return;
            const QDBusPendingReply<QStringList> reply = *w;
            // Only this error means that there is no server at all. Others, a timeout for
            // instance, leave room for one that is slow or answers badly, so the queue is still
            // sent, as plain text.
            const bool none = reply.isError() && reply.error().type() == QDBusError::ServiceUnknown;
            if (none) {
                // Nothing on the bus shows notifications, nor can be started
                // to: they are dropped until a server registers its name.
                KESTO_LOG(desktop, info, "no notification server: " + errorText(reply.error()));
                m_server = Server::absent;
                m_waiting.clear();
                return;
            }
            if (reply.isError())
                KESTO_LOG(desktop, debug,
                          "notification server capabilities unknown: " + errorText(reply.error()));
            // A server that does not say it reads markup gets the text as it is.
            m_server = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"))
                           ? Server::markup
                           : Server::plain;
            // The state is settled before this point because send() reads it to decide on
            // escaping. The queue goes out in the order the notifications were posted.
            std::vector<Notification> waiting = std::move(m_waiting);
            m_waiting.clear();
            for (const Notification& notification : waiting)
                send(notification);
            // An answer that was an error is asked for again with the next one.
            if (reply.isError())
                m_server = Server::unknown;
        });
}

// Only the first notification in the unknown state starts a question; those posted before the
// answer join the queue. Once the server is known, they go straight out.
void LinuxDesktop::postNotification(const Notification& notification) {
    if (!m_session.isConnected())
        return;
    switch (m_server) {
        case Server::absent:
            return;
        case Server::unknown:
            m_waiting.push_back(notification);
            askCapabilities();
            return;
        case Server::asking:
            m_waiting.push_back(notification);
            return;
        case Server::plain:
        case Server::markup:
            send(notification);
            return;
    }
}

void LinuxDesktop::send(const Notification& notification) {
    // Actions are a flat list of pairs, identifier then label. "default" is what a server reports
    // for a click on the notification itself, so its label stays empty. The identifiers come back
    // unchanged in actionInvoked.
    QStringList actions{QStringLiteral("default"), QString()};
    if (notification.category == "kesto.done")
        actions << QStringLiteral("kesto.reveal") << qs(L("Hiện trong thư mục"));
    else if (notification.category == "kesto.clip")
        actions << QStringLiteral("kesto.download") << qs(L("Tải"));
    QString body = qs(notification.body);
    // With markup on, a file name such as "a<b>.zip" would be read as tags.
    if (m_server == Server::markup)
        body = body.toHtmlEscaped();
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), kDesktopEntry);
    if (notification.sound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    // Zero asks for a new notification; a known id has the server replace that one in place. An
    // empty key is never stored in m_idByKey, so notifications without a key do not replace each
    // other.
    uint replaces = 0;
    if (auto known = m_idByKey.find(notification.key); known != m_idByKey.end())
        replaces = known->second;

    auto call = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                               QStringLiteral("Notify"));
    // The last argument, -1, leaves the time on screen to the server.
    call << AppIdentity::visibleName() << replaces << kDesktopEntry << qs(notification.title)
         << body << actions << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(m_session.asyncCall(call, kCallTimeoutMs), this);
    // The handler runs after the caller's notification may be gone, so it carries its own copy of
    // what is needed later.
    Posted posted{notification.key, notification.category, notification.userInfo};
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, posted = std::move(posted), replaces](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    KESTO_LOG(desktop, warning,
                              "notification not shown: " + errorText(reply.error()));
                    return;
                }
                const uint id = reply.value();
                // A server may answer a replacement with a fresh id, for example 9 where 7 was to
                // be replaced. The record under 7 is dropped then, and the key points to 9 from
                // here on.
                if (replaces != 0 && replaces != id)
                    m_posted.erase(replaces);
                if (!posted.key.empty())
                    m_idByKey[posted.key] = id;
                m_posted[id] = posted;
            });
}

// Blocks for at most two timeouts, about four seconds, and returns true only if the server
// accepted the notification. It uses none of the queue or id records and offers no actions, as
// nothing is kept to match an answer with. When the capabilities cannot be had, the text is sent
// unescaped.
bool LinuxDesktop::postNow(const std::string& title, const std::string& body) {
    if (!m_session.isConnected())
        return false;
    // A short-lived process: it may wait for the server, bounded.
    auto ask = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                              QStringLiteral("GetCapabilities"));
    const QDBusMessage capabilities = m_session.call(ask, QDBus::Block, kCallTimeoutMs);
    QString text = qs(body);
    if (capabilities.type() == QDBusMessage::ReplyMessage && !capabilities.arguments().isEmpty() &&
        capabilities.arguments().first().toStringList().contains(QStringLiteral("body-markup")))
        text = text.toHtmlEscaped();
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), kDesktopEntry);
    auto call = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                               QStringLiteral("Notify"));
    call << AppIdentity::visibleName() << uint(0) << kDesktopEntry << qs(title) << text
         << QStringList() << hints << int(-1);
    return m_session.call(call, QDBus::Block, kCallTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

void LinuxDesktop::actionInvoked(uint id, const QString& action) {
    // Ids that this object has no record of are ignored. The record stays after an action, and
    // goes when the server reports the notification closed.
    auto found = m_posted.find(id);
    if (found == m_posted.end() || !m_answer)
        return;
    m_answer({action.toStdString(), found->second.category, found->second.userInfo});
}

void LinuxDesktop::notificationClosed(uint id, uint) {
    auto found = m_posted.find(id);
    if (found == m_posted.end())
        return;
    // The key is released only if it still points to this id. When 9 has taken over the key from
    // 7, a late close of 7 must not make the next notification forget 9.
    if (auto key = m_idByKey.find(found->second.key); key != m_idByKey.end() && key->second == id)
        m_idByKey.erase(key);
    m_posted.erase(found);
}

// True means the request was handed to the desktop, not that a program has shown the page. The
// address is logged in redacted form only.
bool LinuxDesktop::openUrl(const std::string& url) {
    const bool opened = QDesktopServices::openUrl(QUrl(qs(url)));
    if (!opened)
        KESTO_LOG(desktop, info, "nothing opened " + Log::redactUrl(url));
    return opened;
}

bool LinuxDesktop::openFile(const fs::path& file) {
    const bool opened = QDesktopServices::openUrl(fileUrl(file));
    if (!opened)
        KESTO_LOG(desktop, info, "nothing opened " + file.string());
    return opened;
}

void LinuxDesktop::openFolder(const fs::path& folder) {
    if (!QDesktopServices::openUrl(fileUrl(folder)))
        KESTO_LOG(desktop, info, "nothing opened " + folder.string());
}

// A folder is opened itself; a file is shown selected in its parent folder by the file manager,
// or, without a session bus, the parent is just opened. With the error code overload a path that
// cannot be examined counts as not a directory instead of throwing.
void LinuxDesktop::reveal(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec) || !m_session.isConnected()) {
        openFolder(fs::is_directory(path, ec) ? path : path.parent_path());
        return;
    }
    auto call = QDBusMessage::createMethodCall(kFileManager, kFileManagerPath, kFileManager,
                                               QStringLiteral("ShowItems"));
    // ShowItems takes URIs, not paths, so a space has to travel as %20. The empty second argument
    // is the startup id.
    call << QStringList{fileUrl(path).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(m_session.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, folder = path.parent_path()](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                // No file manager answers: at least show the folder.
                if (w->isError()) {
                    KESTO_LOG(desktop, info,
                              "file manager did not show the file (" + errorText(w->error()) +
                                  "); opening its folder");
                    openFolder(folder);
                }
            });
}

// A missing value is sent as zero with its visible flag off, which hides it: a count of 3 without
// progress gives count 3 shown and progress 0.0 hidden. The listener is told even when there is no
// bus.
void LinuxDesktop::setBadge(std::optional<int> count, std::optional<double> progress) {
    if (m_session.isConnected()) {
        auto signal = QDBusMessage::createSignal(
            QStringLiteral("/com/canonical/unity/launcherentry/kesto"),
            QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
        QVariantMap properties;
        // The launcher interface expects a 64-bit count, and the variant map passes on exactly the
        // type put in.
        properties.insert(QStringLiteral("count"), qint64(count.value_or(0)));
        properties.insert(QStringLiteral("count-visible"), count.has_value());
        properties.insert(QStringLiteral("progress"), progress.value_or(0.0));
        properties.insert(QStringLiteral("progress-visible"), progress.has_value());
        signal << QStringLiteral("application://kesto.desktop") << properties;
        m_session.send(signal);
    }
    if (m_badgeListener)
        m_badgeListener(count, progress);
}

// Asks logind first and suspends only on a plain "yes". Answers such as "challenge", which would
// need a password, end here with a log line. Both steps are asynchronous, so returning says
// nothing about the outcome.
void LinuxDesktop::suspend() {
    if (!m_system.isConnected()) {
        KESTO_LOG(desktop, warning,
                  "cannot suspend: no system bus (" + errorText(m_system.lastError()) + ")");
        return;
    }
    auto ask = QDBusMessage::createMethodCall(kLogin, kLoginPath, kLoginManager,
                                              QStringLiteral("CanSuspend"));
    auto* asked = new QDBusPendingCallWatcher(m_system.asyncCall(ask, kCallTimeoutMs), this);
    connect(asked, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage can = w->reply();
        if (can.type() != QDBusMessage::ReplyMessage || can.arguments().isEmpty() ||
            can.arguments().first().toString() != QStringLiteral("yes")) {
            const std::string answer =
                can.type() == QDBusMessage::ReplyMessage && !can.arguments().isEmpty()
                    ? can.arguments().first().toString().toStdString()
                    : errorText(QDBusError(can));
            KESTO_LOG(desktop, warning, "cannot suspend: logind's CanSuspend says " + answer);
            return;
        }
        auto call = QDBusMessage::createMethodCall(kLogin, kLoginPath, kLoginManager,
                                                   QStringLiteral("Suspend"));
        // Not interactive: nobody may be at the machine to answer a password prompt.
        call << false;
        auto* done = new QDBusPendingCallWatcher(m_system.asyncCall(call, kCallTimeoutMs), this);
        connect(done, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* r) {
            r->deleteLater();
            if (r->isError())
                KESTO_LOG(desktop, warning, "suspend refused: " + errorText(r->error()));
        });
    });
}

// The context is created on first use and kept for later sounds. A failed creation leaves m_sound
// null, so the next call tries again.
void LinuxDesktop::playFinishedSound() {
    if (!m_sound) {
        ca_context* context = nullptr;
        if (const int failed = ca_context_create(&context); failed != CA_SUCCESS) {
            KESTO_LOG(desktop, info, std::string("no sound: ") + ca_strerror(failed));
            return;
        }
        m_sound = context;
    }
    // The properties are name and value pairs, and the closing nullptr is what ends the list.
    // "complete" names an event in the desktop's sound theme, not a file.
    ca_context_play(static_cast<ca_context*>(m_sound), 0, CA_PROP_EVENT_ID, "complete",
                    CA_PROP_EVENT_DESCRIPTION, "Downloads finished", nullptr);
}

// Without a GUI application there is no clipboard, and the result is the same empty string as for
// a clipboard that holds no text.
std::string LinuxDesktop::clipboardText() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app ? app->clipboard()->text().toStdString() : std::string();
}

void LinuxDesktop::setClipboardText(const std::string& text) {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->clipboard()->setText(qs(text));
}

void LinuxDesktop::raiseWindow() {
    if (m_raise)
        m_raise();
}

bool LinuxDesktop::applicationActive() {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void LinuxDesktop::quit() {
    if (m_quit)
        m_quit();
}

}  // namespace kesto
