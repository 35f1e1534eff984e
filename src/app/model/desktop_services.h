#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kesto {

// Every side effect the application has on the desktop, behind one seam: the
// real one speaks D-Bus and Qt, tests use a recording fake. Called on the
// main thread only.
class DesktopServices {
  public:
    struct Notification {
        // Notifications with the same key replace each other (one per item).
        std::string key;
        std::string title;
        std::string body;
        // "kesto.done" or "kesto.clip": decides the action buttons; empty for none.
        std::string category;
        // Handed back with the answer.
        std::map<std::string, std::string> userInfo;
        bool sound = false;
    };
    struct NotificationAnswer {
        // "default" for a click on the notification itself, else the
        // action's identifier ("kesto.reveal", "kesto.download").
        std::string action;
        std::string category;
        std::map<std::string, std::string> userInfo;
    };
    using AnswerHandler = std::function<void(const NotificationAnswer&)>;

    virtual ~DesktopServices() = default;

    virtual void postNotification(const Notification& notification) = 0;
    // Answers to earlier notifications arrive here, on the main thread.
    virtual void setAnswerHandler(AnswerHandler handler) = 0;

    // Opens a web link or a file with the desktop's default application.
    virtual bool openUrl(const std::string& url) = 0;
    virtual bool openFile(const std::filesystem::path& file) = 0;
    // Shows the file selected in the file manager (a folder is opened).
    virtual void reveal(const std::filesystem::path& path) = 0;

    // The launcher badge: a count (none hides it) and an overall progress.
    virtual void setBadge(std::optional<int> count, std::optional<double> progress) = 0;
    // Asks the system to put the machine to sleep; returns at once, and a
    // refusal is only logged.
    virtual void suspend() = 0;
    virtual void playFinishedSound() = 0;

    virtual std::string clipboardText() = 0;
    virtual void setClipboardText(const std::string& text) = 0;
    // Grows with every change of the clipboard's content.
    virtual int64_t clipboardChangeCount() = 0;

    // Brings the main window forward (or shows it again after it was closed).
    virtual void raiseWindow() = 0;
    // True while one of the application's windows has the focus; then the
    // user sees toasts and needs no notification. Unknown counts as false.
    virtual bool applicationActive() { return false; }
    // Ends the application after the usual quit steps.
    virtual void quit() = 0;
};

}  // namespace kesto
