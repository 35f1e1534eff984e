#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

class QLabel;

namespace kesto {

struct ModelParts;
class DownloadManager;

// The strip above the dashboard that says why the whole queue is held back
// (paused automatically, or slowed down for a call), with a way to settings.
class AutoPauseBanner : public QWidget {
    Q_OBJECT
  public:
    struct Content {
        std::string text;
        std::string icon;
        bool operator==(const Content&) const = default;
    };
    // The banner the manager's state asks for: the pause reason first, then a
    // call slow-down while something is probing or downloading.
    static std::optional<Content> rule(const DownloadManager& manager);

    explicit AutoPauseBanner(const ModelParts& parts, QWidget* parent = nullptr);
    const std::optional<Content>& content() const { return m_content; }
    // What "Đổi trong Cài đặt" does (the settings window is opened by its owner).
    void setOpenSettings(std::function<void()> open) { m_openSettings = std::move(open); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void refresh();
    void build();

    DownloadManager& m_manager;
    std::optional<Content> m_content;
    QLabel* m_icon = nullptr;
    QLabel* m_text = nullptr;
    std::function<void()> m_openSettings;
};

}  // namespace kesto
