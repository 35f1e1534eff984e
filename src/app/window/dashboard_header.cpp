/*
 * Turns the manager's figures into texts on a painted card and places them by hand, without a Qt
 * layout. Changes of the list or the speeds ask for a refresh() through m_refreshSoon, while a
 * change of settings runs it at once; the speed history goes straight to the chart. refresh() sets
 * the texts and calls place() only when something that affects positions has changed, and a resize
 * calls place() directly. contentHeight() and place() describe the same arrangement, one as a
 * height and one as rectangles, so their gaps must agree. The card behind the figures is kept as a
 * pixmap and copied in paintEvent().
 */
#include "app/window/dashboard_header.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "app/kit/fmt.h"
#include "app/kit/q_text.h"
#include "app/kit/quick_pill.h"
#include "app/kit/rolling_label.h"
#include "app/kit/theme.h"
#include "app/model/app_model.h"
#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "app/model/visible_list.h"
#include "app/window/speed_chart.h"
#include "app/window/speed_limit_menu.h"
#include "app/window/stat.h"
#include "app/window/when_done_menu.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {

namespace {

// Around the coloured card, then inside it.
constexpr int outerX = 14, outerTop = 12, outerBottom = 4, inner = 16;
// statsWidth is the column for the speed and its figures in the medium and wide layouts;
// chartHeight is also the least content height when wide.
constexpr int statsWidth = 300, chartHeight = 92, pillGap = 7, cardRadius = 16;

QFont captionFont() {
    QFont font = Theme::font(10.5, QFont::Black);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    return font;
}

QFont speedFont(bool compact) {
    return Theme::font(compact ? 22 : 32, QFont::Bold);
}

// Changes one role in a copy of the label's own palette, so its other colours stay as they were.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

int statHeight() {
    return Stat::heightHint();
}

}  // namespace

DashboardHeader::DashboardHeader(const ModelParts& parts, QWidget* parent)
    : QWidget(parent),
      m_model(parts.model),
      m_manager(parts.manager),
      m_visible(parts.list),
      m_ui(parts.ui),
      m_refreshSoon(
          parts.executor, [this] { refresh(); }, OncePerTurn::frame()) {
    // The height is not the parent's to stretch: it follows from the width through
    // heightForWidth().
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_caption = new QLabel(qtext(L("TỐC ĐỘ")), this);
    m_caption->setFont(captionFont());
    setTextColor(m_caption, QColor::fromRgbF(1, 1, 1, 0.6f));
    m_speed = new RollingLabel(this);
    setTextColor(m_speed, Qt::white);
    m_active = new Stat("arrow.down.circle.fill", Theme::amber(), this);
    m_waiting = new Stat("clock.fill", QColor::fromRgbF(1, 1, 1, 0.8f), this);
    m_today = new Stat("checkmark.seal.fill", Theme::good(), this);
    m_eta = new Stat("hourglass", QColor::fromRgbF(1, 1, 1, 0.8f), this);
    m_eta->setToolTip(qtext(L("Thời gian ước tính để tải xong tất cả")));
    m_eta->setAccessibleDescription(qtext(L("Thời gian ước tính để tải xong tất cả")));
    m_chart = new SpeedChart(this);
    m_limit = new SpeedLimitMenu(parts.manager, this);
    m_schedule = new QuickPill("calendar.badge.clock", this);
    m_schedule->setHelp(qtext(L("Tự bắt đầu/dừng tải vào giờ cố định mỗi ngày")));
    m_whenDone = new WhenDoneMenu(parts.manager, this);
    connect(m_schedule, &QuickPill::clicked, this, [this] { m_model.openSchedule(); });

    connect(&parts.model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        // A batch of links changes the list many times in one turn: placing
        // the figures measures every text, once is enough.
        if (field == DownloadManager::Field::items || field == DownloadManager::Field::speeds ||
            field == DownloadManager::Field::bytesToday ||
            field == DownloadManager::Field::retrying) {
            m_refreshSoon.request();
        } else if (field == DownloadManager::Field::settings) {
            m_refreshSoon.runNow();
        }
    });
    connect(&parts.ui, &InterfaceState::speedHistoryChanged, this,
            [this] { m_chart->setValues(m_ui.speedHistory()); });
    // The signal tells only of later changes, so the history that already exists is handed over
    // once here. The refresh() after it fills the figures before the first show; with no earlier
    // speed to compare, nothing rolls.
    m_chart->setValues(parts.ui.speedHistory());
    refresh();
}

// Rounds down to a multiple of 8: 707 gives 704 and 700 gives 696.
double DashboardHeader::snapWidth(double width) {
    return std::floor(width * 0.125) * 8;
}

// The limits meet the steps of snapWidth(). 520 is a multiple of 8 and is reached exactly, but 700
// is not, so wide really starts at a content width of 704, a header of 764 pixels.
DashboardHeader::Layout DashboardHeader::layoutFor(double snappedWidth) {
    if (snappedWidth >= 700) {
        return Layout::wide;
    }
    return snappedWidth >= 520 ? Layout::medium : Layout::compact;
}

bool DashboardHeader::rollsSpeed(double before, double after) {
    // Tens of kilobytes per second; what is not a speed counts as none.
    auto tens = [](double speed) {
        return std::isfinite(speed) && speed > 0 ? std::floor(speed / 10'000) : 0.0;
    };
    // From 19,999 to 20,001 the step goes from 1 to 2 and the digits roll; from 20,001 to 29,999
    // it stays 2. A start from nothing to 5,000 does not roll either.
    return tens(before) != tens(after);
}

// Takes off 28 pixels outside the card and 32 inside it, so a header of 764 leaves 704.
double DashboardHeader::contentWidth(double headerWidth) {
    return headerWidth - 2 * outerX - 2 * inner;
}

std::optional<double> DashboardHeader::eta(const std::vector<DownloadItem>& items,
                                           const LiveFigures::View& live, double totalSpeed) {
    // The pointers refer to the caller's items and are used only during this call.
    std::vector<const DownloadItem*> pointers;
    pointers.reserve(items.size());
    for (const DownloadItem& item : items) {
        pointers.push_back(&item);
    }
    return etaOf(pointers, live, totalSpeed);
}

// Two passes: the first gives the time at the shared total speed, the second raises it to the
// slowest single item. With 100 MB left at 1 MB/s and 10 MB left at 9 MB/s, the total gives 110 /
// 10 = 11 seconds, but the first item alone needs 100, so the answer is 100.
std::optional<double> DashboardHeader::etaOf(const std::vector<const DownloadItem*>& items,
                                             const LiveFigures::View& live, double totalSpeed) {
    int64_t remaining = 0;
    for (const DownloadItem* item : items) {
        if (item->state.isActive() && item->totalBytes) {
            // Clamped per item, so one that has fetched more than its stated size does not reduce
            // what the others still need.
            remaining += std::max<int64_t>(0, *item->totalBytes - item->downloadedBytes());
        }
    }
    // Written as a negated comparison so that a speed that is not a number is refused too. It also
    // keeps the division below away from zero.
    if (remaining <= 0 || !(totalSpeed > 1)) {
        return std::nullopt;
    }
    double eta = static_cast<double>(remaining) / totalSpeed;
    for (const DownloadItem* item : items) {
        if (!item->state.isActive() || !item->totalBytes) {
            continue;
        }
        const auto found = live.find(item->id);
        const double speed = found == live.end() ? 0.0 : found->second.speed.value_or(0.0);
        // An item without live figures, or nearly standing still, sets no time of its own; it
        // would stretch the estimate without bound. Its bytes are still in the sum above.
        if (!(speed > 1)) {
            continue;
        }
        const double own =
            static_cast<double>(std::max<int64_t>(0, *item->totalBytes - item->downloadedBytes())) /
            speed;
        eta = std::max(eta, own);
    }
    return eta;
}

void DashboardHeader::refresh() {
    const DownloadManager& manager = m_manager;
    // Runs on every progress report: the counts and the few running items
    // come from the model, never from a walk over the whole list.
    const VisibleList::Counts& counts = m_visible.counts();
    // A download that only waits out a back-off before its next attempt
    // holds no slot and fetches nothing: it waits, it does not download.
    const int retrying = LiveFigures::retryingCount(manager.live());
    // Retrying items are counted among the probing and downloading ones, so they move from one
    // figure to the other. With 1 probing, 3 downloading, 5 queued and 2 retrying, this shows 2
    // active and 7 waiting.
    const int active =
        counts.of(DownloadState::probing) + counts.of(DownloadState::downloading) - retrying;
    const int waiting = counts.of(DownloadState::queued) + retrying;
    std::vector<const DownloadItem*> running;
    running.reserve(m_visible.activeIds().size());
    for (const Uuid& id : m_visible.activeIds()) {
        // An id the model cannot resolve is left out, so etaOf() gets no null pointers.
        if (const DownloadItem* item = m_model.item(id)) {
            running.push_back(item);
        }
    }
    // Placing measures every text: done only when a figure's width may move.
    auto shape = [this] {
        // The speed text is missing on purpose: place() gives it a width that does not depend on
        // its digits. The active and today figures are never hidden, so only their texts are
        // compared.
        return std::tuple{m_active->text(), m_waiting->text(),   m_waiting->isHidden(),
                          m_today->text(),  m_eta->text(),       m_eta->isHidden(),
                          m_limit->label(), m_schedule->label(), m_whenDone->label(),
                          m_limit->on(),    m_schedule->on(),    m_whenDone->on()};
    };
    // Has to be taken before the first setter below, or the comparison at the end would find no
    // difference and leave figures at their old sizes.
    const auto before = shape();
    const double total = manager.totalSpeed();
    const QString speed = qtext(Fmt::speed(total));
    // Compared with the last reading, not with the last one that rolled: m_shownSpeed is updated
    // on each refresh. The last argument of showText() is true only for a roll to a higher speed.
    const bool roll = m_shownSpeed && rollsSpeed(*m_shownSpeed, total);
    m_speed->showText(speed, roll, roll && total > *m_shownSpeed);
    m_shownSpeed = total;
    m_speed->setAccessibleName(qtext(L("Tốc độ %@", speed.toStdString())));
    m_active->setText(qtext(L("%@ đang tải", active)));
    m_waiting->setText(qtext(L("%@ chờ", waiting)));
    // A hidden figure takes no room in its row, so showing or hiding it counts as a change of
    // shape.
    m_waiting->setVisible(waiting >= 1);
    m_today->setText(qtext(L("Hôm nay %@", Fmt::bytes(manager.bytesToday()))));
    const auto left = etaOf(running, manager.live(), manager.totalSpeed());
    const std::string etaText = left ? Fmt::etaShort(*left) : std::string();
    m_eta->setText(qtext(etaText));
    m_eta->setAccessibleName(qtext(L("Ước tính xong hết: %@", etaText)));
    m_eta->setVisible(left.has_value());

    const KestoSettings& settings = manager.settings();
    if (settings.scheduleOn) {
        // The start is in minutes after midnight: 1350 gives 22 and 30, shown as 22:30.
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d", static_cast<int>(settings.scheduleStart / 60),
                      static_cast<int>(settings.scheduleStart % 60));
        m_schedule->setContent(qtext(L("Hẹn %@", std::string(time))), true);
    } else {
        m_schedule->setContent(qtext(L("Hẹn giờ tải")), false);
    }
    m_schedule->setAccessibleDescription(
        qtext(settings.scheduleOn ? L("Đang bật") : L("Đang tắt")));
    m_limit->showCurrent();
    m_whenDone->showCurrent();
    if (shape() != before) {
        place();
    }
}

// The height that place() will fill, so both must change together. Compact has one row for the
// speed and pills and two rows of figures, 5 pixels apart. The other layouts put figures and pills
// in columns side by side, and the tallest column counts; wide adds the caption and the chart.
int DashboardHeader::contentHeight(Layout layout) const {
    const int stat = statHeight();
    if (layout == Layout::compact) {
        const int speed = QFontMetrics(speedFont(true)).height();
        const int row = std::max(speed, m_schedule->sizeHint().height());
        return row + 5 + stat + 5 + stat;
    }
    int figures = QFontMetrics(speedFont(false)).height() + 6 + stat + 6 + stat;
    if (layout == Layout::wide) {
        figures += QFontMetrics(captionFont()).height() + 6;
    }
    const int pills = m_limit->sizeHint().height() + m_schedule->sizeHint().height() +
                      m_whenDone->sizeHint().height() + 2 * pillGap;
    return std::max({figures, pills, layout == Layout::wide ? chartHeight : 0});
}

int DashboardHeader::heightForWidth(int width) const {
    // Works from the width asked about, not the current one, because Qt may try widths the header
    // does not have yet. The snapping is the same as in place(), so both arrive at the same
    // layout.
    const Layout layout = layoutFor(snapWidth(contentWidth(width)));
    return outerTop + outerBottom + 2 * inner + contentHeight(layout);
}

QSize DashboardHeader::sizeHint() const {
    // Before the first real size the width can be tiny; 480 is then used, which falls in the
    // compact layout.
    const int width = std::max(this->width(), 480);
    return {width, heightForWidth(width)};
}

QSize DashboardHeader::minimumSizeHint() const {
    return {300, heightForWidth(300)};
}

void DashboardHeader::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

// The order matters: icon-only mode and the speed font are set first, because the size hints and
// font heights read below depend on them.
void DashboardHeader::place() {
    const double snapped = snapWidth(contentWidth(width()));
    if (snapped != m_width) {
        m_width = snapped;
    }
    const Layout layout = layoutFor(m_width);
    if (layout != m_layout) {
        m_layout = layout;
        // Another layout has another height, so the parent must ask for it again. Within one
        // layout a change of width needs no new height.
        updateGeometry();
    }
    const bool compact = layout == Layout::compact;
    for (QuickPill* pill :
         {static_cast<QuickPill*>(m_limit), m_schedule, static_cast<QuickPill*>(m_whenDone)}) {
        pill->setIconOnly(compact);
    }
    // Setting a font makes the label update itself, so it is done only when the size really
    // switches.
    if (const QFont font = speedFont(compact); m_speed->font() != font) {
        m_speed->setFont(font);
    }
    m_caption->setVisible(layout == Layout::wide);
    m_chart->setVisible(layout == Layout::wide);

    const QRect content =
        rect().adjusted(outerX + inner, outerTop + inner, -outerX - inner, -outerBottom - inner);
    const int stat = statHeight();
    // Puts figures side by side at their own widths, 6 pixels apart. Hidden ones are skipped, so
    // the next moves up into their place.
    auto placeRow = [&](int x, int y, std::initializer_list<Stat*> stats) {
        for (Stat* s : stats) {
            if (s->isHidden()) {
                continue;
            }
            const QSize size = s->sizeHint();
            s->setGeometry(x, y, size.width(), size.height());
            x += size.width() + 6;
        }
    };
    const int speedHeight = QFontMetrics(m_speed->font()).height();

    if (compact) {
        const int rowHeight = std::max(speedHeight, m_schedule->sizeHint().height());
        // QRect::right() is the last pixel inside, so one is added to get the edge. The pills go
        // from that edge leftwards, hence the reversed list; on screen the limit still comes
        // first.
        int x = content.right() + 1;
        for (QuickPill* pill :
             {static_cast<QuickPill*>(m_whenDone), m_schedule, static_cast<QuickPill*>(m_limit)}) {
            const QSize size = pill->sizeHint();
            x -= size.width();
            pill->setGeometry(x, content.top() + (rowHeight - size.height()) / 2, size.width(),
                              size.height());
            x -= 6;
        }
        // After the loop x is already 6 pixels left of the last pill, and the speed stops 6
        // further left. Its width is held at 0 or more when the pills use up the row.
        m_speed->setGeometry(content.left(), content.top(), std::max(0, x - 6 - content.left()),
                             rowHeight);
        const int first = content.top() + rowHeight + 5;
        placeRow(content.left(), first, {m_active, m_waiting});
        placeRow(content.left(), first + stat + 5, {m_today, m_eta});
        return;
    }

    int y = content.top();
    if (layout == Layout::wide) {
        const int h = QFontMetrics(captionFont()).height();
        m_caption->setGeometry(content.left(), y, statsWidth, h);
        y += h + 6;
    }
    m_speed->setGeometry(content.left(), y, statsWidth, speedHeight);
    y += speedHeight + 6;
    placeRow(content.left(), y, {m_active, m_waiting});
    placeRow(content.left(), y + stat + 6, {m_today, m_eta});

    // The widest pill decides where the chart must end, while each pill keeps its own width and is
    // aligned to the right edge.
    int pillsWidth = 0;
    for (QuickPill* pill :
         {static_cast<QuickPill*>(m_limit), m_schedule, static_cast<QuickPill*>(m_whenDone)}) {
        pillsWidth = std::max(pillsWidth, pill->sizeHint().width());
    }
    int py = content.top();
    for (QuickPill* pill :
         {static_cast<QuickPill*>(m_limit), m_schedule, static_cast<QuickPill*>(m_whenDone)}) {
        const QSize size = pill->sizeHint();
        pill->setGeometry(content.right() + 1 - size.width(), py, size.width(), size.height());
        py += size.height() + pillGap;
    }
    if (layout == Layout::wide) {
        // The chart fills what is left between the two columns, with 18 pixels on each side. At a
        // content width of 704 and pills 120 wide, it gets 704 - 300 - 120 - 36 = 248 pixels.
        const int left = content.left() + statsWidth + 18;
        const int right = content.right() + 1 - pillsWidth - 18;
        m_chart->setGeometry(left, content.top(), std::max(120, right - left), chartHeight);
    }
}

void DashboardHeader::paintEvent(QPaintEvent* event) {
    // The card changes only with the size and the colours; the figures on it
    // change every second, and each change repaints the card beneath them.
    const qreal ratio = devicePixelRatioF();
    // Whatever paintCard() draws from must be in this key, or an old card would stay on screen
    // after that input changed.
    const CardKey key{size(), ratio, Theme::indigo().rgba(), Theme::violet().rgba()};
    if (m_card.isNull() || key != m_cardKey) {
        // The image is made in device pixels and then given the ratio, so paintCard() can draw in
        // the widget's own coordinates and stay sharp on a scaled screen.
        QImage image((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        QPainter into(&image);
        paintCard(into);
        // The painter has to let go of the image before it is moved into the pixmap.
        into.end();
        m_card = QPixmap::fromImage(std::move(image));
        m_cardKey = key;
    }
    // Only the parts asked for: usually the few figures that changed. Inside
    // the card, away from its rounded corners, every pixel is opaque: there
    // the pixmap is copied rather than blended, which gives the same pixels.
    const QRect card = rect().adjusted(outerX, outerTop, -outerX, -outerBottom);
    // Two overlapping bands, one shortened at the sides and one at the top and bottom. Together
    // they leave out the four corner squares and a one-pixel rim, where smoothed edges can be
    // partly transparent.
    const QRegion opaque = QRegion(card.adjusted(cardRadius + 1, 1, -cardRadius - 1, -1)) +
                           QRegion(card.adjusted(1, cardRadius + 1, -1, -cardRadius - 1));
    const QRegion asked = event->region();
    QPainter painter(this);
    auto copy = [&](const QRegion& region) {
        for (const QRect& part : region) {
            // The target is in widget coordinates but the source rectangle is in the pixmap's own
            // pixels, so only the source is scaled: at a ratio of 1.5 a part at (40, 20) is read
            // from (60, 30).
            painter.drawPixmap(
                part.topLeft(), m_card,
                QRectF(QPointF(part.topLeft()) * ratio, QSizeF(part.size()) * ratio));
        }
    };
    // The shadow and corners go first, while the painter still blends. Source mode would replace
    // what lies beneath with their transparent pixels.
    copy(asked - opaque);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    copy(asked & opaque);
}

void DashboardHeader::paintCard(QPainter& painter) const {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(outerX, outerTop, -outerX, -outerBottom);
    // A soft indigo shadow 4 pixels down.
    painter.setPen(Qt::NoPen);
    // Five rounded rectangles from the widest and faintest to the narrowest and strongest. At i =
    // 5 the spread is 10 and the alpha about 0.023; at i = 1 they are 2 and about 0.117. They
    // overlap, so the shadow grows denser towards the card.
    for (int i = 5; i >= 1; --i) {
        const double spread = i * 2.0;
        painter.setBrush(Theme::withAlpha(Theme::indigo(), 0.35 / 5 * (6 - i) / 3));
        painter.drawRoundedRect(
            card.translated(0, 4).adjusted(-spread / 2, -spread / 2 + 2, spread / 2, spread / 2),
            16 + spread / 2, 16 + spread / 2);
    }
    // Filled after the shadow, so it covers the shadow's middle and leaves only the rim visible.
    // The same path is used for both gradients, which keeps the glow inside the rounded corners.
    QPainterPath shape;
    shape.addRoundedRect(card, cardRadius, cardRadius);
    QLinearGradient base(card.topLeft(), card.bottomRight());
    base.setColorAt(0, Theme::indigo());
    base.setColorAt(1, QColor::fromRgbF(0.16f, 0.12f, 0.36f));
    painter.fillPath(shape, base);
    QRadialGradient glow(card.topRight(), 380);
    // The violet is at full strength within 10 pixels of the top right corner and fades to nothing
    // at 380. It ends in transparent violet, so the indigo base shows through without a visible
    // edge.
    glow.setColorAt(10.0 / 380, Theme::withAlpha(Theme::violet(), 0.55));
    glow.setColorAt(1, Theme::withAlpha(Theme::violet(), 0));
    painter.fillPath(shape, glow);
}

}  // namespace kesto
