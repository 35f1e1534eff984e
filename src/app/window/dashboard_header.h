#pragma once

#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QWidget>
#include <map>
#include <optional>
#include <vector>

#include "app/kit/rolling_label.h"
#include "app/model/once_per_turn.h"
#include "core/engine/live_figures.h"
#include "core/model/download_item.h"
#include "core/support/uuid.h"

namespace kesto {

class AppModel;
class DownloadManager;
class VisibleList;
class InterfaceState;
struct ModelParts;
class QuickPill;
class SpeedChart;
class SpeedLimitMenu;
class Stat;
class WhenDoneMenu;

// The coloured strip above the list: total speed, running and waiting
// counts, today's bytes, the time left, the speed chart and three pills. It
// picks one of three layouts by the width it gets. Its figures follow the
// list once per turn of the main executor, however many changes the turn
// brought, and at most once a frame; the settings' pills follow at once.
//
// Main thread only.
class DashboardHeader : public QWidget {
    Q_OBJECT

  public:
    enum class Layout { compact, medium, wide };

    DashboardHeader(const ModelParts& parts, QWidget* parent = nullptr);

    // The measured content width in steps of 8, so a live resize changes
    // the layout at most once per 8 pixels.
    static double snapWidth(double width);
    // By the snapped width: wide from 700, medium from 520, else compact.
    static Layout layoutFor(double snappedWidth);
    // The time everything still needs: the remaining bytes of the running
    // items of known size over the total speed, but never shorter than the
    // slowest of them at its own speed. None when nothing of known size
    // remains or the queue barely moves.
    static std::optional<double> eta(const std::vector<DownloadItem>& items,
                                     const LiveFigures::View& live, double totalSpeed);
    // Whether a change of the total speed rolls its digits: only when it
    // crosses a multiple of 10,000 bytes per second, so the small changes of
    // every tick stay still.
    static bool rollsSpeed(double before, double after);
    // The content width of a header this wide (inside both paddings).
    static double contentWidth(double headerWidth);

    Layout currentLayout() const { return m_layout; }
    // Reads the figures again now (the model's signals ask for it once per
    // turn).
    void refresh();

    // Parts, for tests and the screenshots.
    RollingLabel* speedLabel() const { return m_speed; }
    Stat* activeStat() const { return m_active; }
    Stat* waitingStat() const { return m_waiting; }
    Stat* todayStat() const { return m_today; }
    Stat* etaStat() const { return m_eta; }
    SpeedChart* chart() const { return m_chart; }
    QuickPill* schedulePill() const { return m_schedule; }
    SpeedLimitMenu* limitMenu() const { return m_limit; }
    WhenDoneMenu* whenDoneMenu() const { return m_whenDone; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // eta() over the items themselves, not copies.
    static std::optional<double> etaOf(const std::vector<const DownloadItem*>& items,
                                       const LiveFigures::View& live, double totalSpeed);
    void place();
    void paintCard(QPainter& painter) const;
    int contentHeight(Layout layout) const;

    AppModel& m_model;
    DownloadManager& m_manager;
    VisibleList& m_visible;
    InterfaceState& m_ui;
    // The card drawn once for its size and colours.
    struct CardKey {
        QSize size;
        qreal ratio = 0;
        QRgb indigo = 0;
        QRgb violet = 0;
        bool operator==(const CardKey&) const = default;
    };
    QPixmap m_card;
    CardKey m_cardKey;
    Layout m_layout = Layout::compact;
    double m_width = 0;

    QLabel* m_caption = nullptr;
    RollingLabel* m_speed = nullptr;
    // The total speed the speed text shows; none before the first reading.
    std::optional<double> m_shownSpeed;
    Stat* m_active = nullptr;
    Stat* m_waiting = nullptr;
    Stat* m_today = nullptr;
    Stat* m_eta = nullptr;
    SpeedChart* m_chart = nullptr;
    SpeedLimitMenu* m_limit = nullptr;
    QuickPill* m_schedule = nullptr;
    WhenDoneMenu* m_whenDone = nullptr;
    OncePerTurn m_refreshSoon;
};

}  // namespace kesto
