#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model/desktop_services.h"

namespace kesto {

// The desktop as a freedesktop session offers it: notifications with actions
// over D-Bus, the file manager's ShowItems, the launcher entry's badge,
// logind's Suspend, the sound theme's "complete" event, and Qt for opening
// links and the clipboard. Every service may be missing; then the call does
// the best it can (opens the folder instead of selecting the file) or nothing.
//
// Main thread only. Nothing here waits on the bus but postNow(), which only
// the short-lived verb process uses: the notification server's capabilities are asked once, without
// waiting, and again whenever the server comes or goes; notifications posted
// meanwhile wait for the answer, and none is sent while the bus says there is
// no server at all.
class LinuxDesktop final : public QObject, public DesktopServices {
    Q_OBJECT

  public:
    // logind lives on the system bus; tests hand in their private session bus.
    LinuxDesktop(QDBusConnection session, QDBusConnection system, QObject* parent = nullptr);
    ~LinuxDesktop() override;

    // Sent once the server's capabilities are known (asked once, without
    // waiting); notifications posted meanwhile follow in order.
    void postNotification(const Notification& notification) override;
    // A notification without buttons, posted before returning (bounded): for
    // a short-lived process that ends right after, never for the window's
    // process. False when no notification server took it.
    bool postNow(const std::string& title, const std::string& body);
    void setAnswerHandler(AnswerHandler handler) override { m_answer = std::move(handler); }
    bool openUrl(const std::string& url) override;
    bool openFile(const std::filesystem::path& file) override;
    void reveal(const std::filesystem::path& path) override;
    void setBadge(std::optional<int> count, std::optional<double> progress) override;
    void suspend() override;
    void playFinishedSound() override;
    std::string clipboardText() override;
    void setClipboardText(const std::string& text) override;
    int64_t clipboardChangeCount() override { return m_clipboardChanges; }
    void raiseWindow() override;
    bool applicationActive() override;
    void quit() override;

    // What raising and quitting mean is the program's.
    void setRaiseHandler(std::function<void()> handler) { m_raise = std::move(handler); }
    void setQuitHandler(std::function<void()> handler) { m_quit = std::move(handler); }
    // The tray shows the badge in its tooltip.
    using BadgeListener = std::function<void(std::optional<int>, std::optional<double>)>;
    void setBadgeListener(BadgeListener listener) { m_badgeListener = std::move(listener); }

  private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

  private:
    struct Posted {
        std::string key;
        std::string category;
        std::map<std::string, std::string> userInfo;
    };
    // What is known of the notification server.
    enum class Server { unknown, asking, absent, plain, markup };
    void askCapabilities();
    void send(const Notification& notification);
    void openFolder(const std::filesystem::path& folder);

    QDBusConnection m_session;
    QDBusConnection m_system;
    AnswerHandler m_answer;
    std::function<void()> m_raise;
    std::function<void()> m_quit;
    BadgeListener m_badgeListener;
    QDBusServiceWatcher m_notificationServer;
    Server m_server = Server::unknown;
    uint64_t m_asked = 0;  // the latest question's number
    // Posted while the server's capabilities were being asked.
    std::vector<Notification> m_waiting;
    std::map<std::string, uint> m_idByKey;
    std::map<uint, Posted> m_posted;
    int64_t m_clipboardChanges = 0;
    void* m_sound = nullptr;  // ca_context
};

}  // namespace kesto
