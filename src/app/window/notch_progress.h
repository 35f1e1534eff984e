#pragma once

#include <QWidget>
#include <vector>

#include "core/model/download_item.h"
#include "core/support/executor.h"

namespace kesto {

class DownloadManager;
class VisibleList;
struct ModelParts;

// The pill's content: an arrow, one track for all running downloads and the
// speed (with the number of files when more than one runs).
class NotchPill : public QWidget {
    Q_OBJECT

  public:
    explicit NotchPill(QWidget* parent = nullptr);
    void setFigures(double fraction, double speed, int count);
    double fraction() const { return m_fraction; }
    QString text() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double m_fraction = 0;
    double m_speed = 0;
    int m_count = 0;
};

// A small pill at the top centre of the screen while anything downloads,
// polled once a second. It takes no focus and lets clicks through. Where the
// desktop lets no client place a window (Wayland) it stays hidden: progress
// then shows through the launcher badge and the tray tooltip.
//
// Owned by whoever composes the application, and gone before the manager,
// the executor and the application object: its window and its timer must
// not outlive any of them. Main thread.
class NotchProgress {
  public:
    static constexpr int pillWidth = 220;
    static constexpr int pillHeight = 26;

    // The received share of the active downloads. Only items of known size
    // count, on both sides: the bytes of an item of unknown size would push
    // the share past the whole. 0 when no size is known; never above 1.
    static double fraction(const std::vector<DownloadItem>& items);
    static double fraction(const std::vector<const DownloadItem*>& items);
    // Whether this desktop lets a client place the pill itself.
    static bool placeable();

    explicit NotchProgress(const ModelParts& parts);
    ~NotchProgress();
    NotchProgress(const NotchProgress&) = delete;
    NotchProgress& operator=(const NotchProgress&) = delete;

    // One poll: shows, moves and refills the pill, or hides it. A download
    // that only waits out a back-off before its next attempt fetches
    // nothing: it is waiting, and neither counts nor shows the pill.
    void tick();
    // Null until the first poll with something to show.
    NotchPill* pill() const { return m_pill; }

  private:
    DownloadManager& m_manager;
    const VisibleList& m_list;
    NotchPill* m_pill = nullptr;
    TimerHandle m_timer;
};

}  // namespace kesto
