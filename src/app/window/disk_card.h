#pragma once

#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/support/background_work.h"

namespace kesto {

class DownloadManager;
class InterfaceState;
struct ModelParts;

// The space left on the volume that holds the download folder, and whether a
// browser is connected: a small card at the foot of the sidebar.
class DiskCard : public QWidget {
    Q_OBJECT

  public:
    struct Space {
        int64_t free = 0;
        int64_t total = 1;
        bool operator==(const Space&) const = default;
    };
    // Space is low at or below this many free bytes.
    static constexpr int64_t lowThreshold = 9'999'999'999;
    static constexpr int readingSeconds = 20;

    DiskCard(const ModelParts& parts, QWidget* parent = nullptr);
    ~DiskCard() override;

    // The volume of `folder`, measured at its nearest existing parent (a
    // download folder that is not made yet lives on its parent's volume);
    // none when nothing on the way can be read. May block on a hung mount:
    // call it off the GUI thread.
    static std::optional<Space> measure(const std::filesystem::path& folder);

    // The last reading; none while unknown.
    const std::optional<Space>& space() const { return m_space; }
    void setSpace(std::optional<Space> space);
    bool low() const { return m_space && m_space->free <= lowThreshold; }
    QString freeText() const;
    QString browserText() const;
    // The browsers whose manifest is in place and whose extension can use it.
    size_t readyBrowsers() const;
    // Starts a reading unless one is still out (a hung mount keeps one
    // thread, never more).
    void readNow();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  Q_SIGNALS:
    void spaceRead();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    DownloadManager& m_manager;
    BackgroundWork& m_background;
    InterfaceState& m_ui;
    std::optional<Space> m_space;
    QTimer m_timer;
    // The reading out, if any.
    BackgroundWork::Task m_reading;
};

}  // namespace kesto
