/*
 * Stands in for the desktop in tests: calls append to a list, overwrite the last value or raise a
 * counter, and the test reads the public fields afterwards. Questions the application asks are
 * answered from fields the test may set, or with plain success. Nothing here resets the records,
 * so they add up over the object's life.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/model/desktop_services.h"

namespace kesto::test {

// Records every desktop side effect instead of performing it.
class FakeDesktop : public DesktopServices {
  public:
    void postNotification(const Notification& notification) override {
        notifications.push_back(notification);
    }
    void setAnswerHandler(AnswerHandler handler) override { answer = std::move(handler); }
    bool openUrl(const std::string& url) override {
        openedUrls.push_back(url);
        return true;
    }
    bool openFile(const std::filesystem::path& file) override {
        openedFiles.push_back(file);
        return true;
    }
    void reveal(const std::filesystem::path& path) override { revealed.push_back(path); }
    // Only the last pair is kept, but the counter moves even when the values repeat, so a test can
    // tell a repeated update from none.
    void setBadge(std::optional<int> count, std::optional<double> progress) override {
        badge = count;
        badgeProgress = progress;
        ++badgeUpdates;
    }
    void suspend() override { ++suspends; }
    void playFinishedSound() override { ++sounds; }
    std::string clipboardText() override { return clipboard; }
    void setClipboardText(const std::string& text) override {
        clipboard = text;
        ++clipboardCount;
    }
    int64_t clipboardChangeCount() override { return clipboardCount; }
    void raiseWindow() override { ++raises; }
    bool applicationActive() override { return active; }
    void quit() override { ++quits; }

    // Copies text as another program would.
    void copy(const std::string& text) { setClipboardText(text); }

    std::vector<Notification> notifications;
    AnswerHandler answer;
    std::vector<std::string> openedUrls;
    std::vector<std::filesystem::path> openedFiles;
    std::vector<std::filesystem::path> revealed;
    std::optional<int> badge;
    std::optional<double> badgeProgress;
    int badgeUpdates = 0;
    int suspends = 0;
    int sounds = 0;
    // Set through copy() or setClipboardText(); assigning it directly leaves clipboardCount still,
    // and a watcher of the count would see no change.
    std::string clipboard;
    int64_t clipboardCount = 0;
    int raises = 0;
    bool active = false;
    int quits = 0;
};

}  // namespace kesto::test
