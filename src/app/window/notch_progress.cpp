/*
 * Shows the running downloads as one small pill at the top of the primary screen. A one-second
 * timer drives tick(), which gathers the active items that are not waiting to retry, folds their
 * bytes into a single fraction and hands it to the pill with the total speed and the count. The
 * pill keeps the last figures and asks for a repaint only when one of them differs. It is created
 * by the first poll with something to show, and from then on hidden and shown again rather than
 * rebuilt.
 */
#include "app/window/notch_progress.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <algorithm>
#include <chrono>

#include "app/kit/fmt.h"
#include "app/kit/q_text.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/model/model_parts.h"
#include "app/model/visible_list.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"
#include "core/support/executor.h"

namespace kesto {

NotchPill::NotchPill(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                          Qt::X11BypassWindowManagerHint) {
    // Override-redirect on X11: above every window on every workspace, never
    // in a task list, never focused; clicks fall through to what lies below.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    resize(NotchProgress::pillWidth, NotchProgress::pillHeight);
}

void NotchPill::setFigures(double fraction, double speed, int count) {
    if (fraction == m_fraction && speed == m_speed && count == m_count) {
        return;
    }
    m_fraction = fraction;
    m_speed = speed;
    m_count = count;
    update();
}

// Below two files the speed stands alone; from two on the count goes before it. paintEvent()
// measures this text, so a longer one shortens the track.
QString NotchPill::text() const {
    const QString speed = qtext(Fmt::speed(m_speed));
    if (m_count < 2) {
        return speed;
    }
    return qtext(L("%@ tệp · %@", m_count, speed.toStdString()));
}

// Laid out from both ends: the icon from the left, the text against the right edge, the track in
// what remains. On a pill 220 wide, x is 31 after the icon (10 + 13 + 8); a text 60 wide starts at
// 150, which leaves a track of 150 - 8 - 31 = 111.
void NotchPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    const double radius = bounds.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.85f));
    painter.drawRoundedRect(bounds, radius, radius);

    const QFont font = Theme::font(10, QFont::DemiBold);
    const QString label = text();
    const double textWidth = QFontMetricsF(font).horizontalAdvance(label);
    const double icon = 13;
    double x = bounds.left() + 10;
    Symbols::paint(painter, QRectF(x, bounds.top(), icon, bounds.height()),
                   "arrow.down.circle.fill", icon, Theme::amber());
    x += icon + 8;
    const double textLeft = bounds.right() - 10 - textWidth;
    const double trackWidth = std::max(0.0, textLeft - 8 - x);
    const QRectF track(x, bounds.center().y() - 2.5, trackWidth, 5);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.18f));
    painter.drawRoundedRect(track, 2.5, 2.5);
    // At least a dot, so a download that just started still shows.
    const double fill = std::min(trackWidth, std::max(4.0, m_fraction * trackWidth));
    QRectF filled(track.left(), track.top(), fill, track.height());
    painter.setBrush(Theme::brand(filled));
    painter.drawRoundedRect(filled, 2.5, 2.5);

    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(textLeft, bounds.top(), textWidth + 1, bounds.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, label);
}

double NotchProgress::fraction(const std::vector<DownloadItem>& items) {
    std::vector<const DownloadItem*> all;
    all.reserve(items.size());
    for (const DownloadItem& item : items) {
        all.push_back(&item);
    }
    return fraction(all);
}

// Weighted by size, not a mean of shares: 50 of 100 bytes and 30 of 300 give 80 / 400 = 0.2.
double NotchProgress::fraction(const std::vector<const DownloadItem*>& items) {
    double done = 0;
    double total = 0;
    for (const DownloadItem* item : items) {
        if (!item->state.isActive() || !item->totalBytes || *item->totalBytes <= 0) {
            continue;
        }
        total += static_cast<double>(*item->totalBytes);
        // Capped per item, so a surplus in one cannot hide bytes another still lacks.
        done += static_cast<double>(std::min(item->downloadedBytes(), *item->totalBytes));
    }
    return total >= 1 ? std::clamp(done / total, 0.0, 1.0) : 0.0;
}

bool NotchProgress::placeable() {
    // A Wayland client cannot choose where its window goes; the offscreen
    // platform of tests and screenshots can.
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("xcb") || platform == QLatin1String("offscreen");
}

NotchProgress::NotchProgress(const ModelParts& parts)
    : m_manager(parts.manager), m_list(parts.list) {
    m_timer = parts.executor.every(std::chrono::seconds(1), [this] { tick(); });
}

NotchProgress::~NotchProgress() {
    // The pill has no parent widget that would delete it; null is fine here when no poll ever
    // showed one.
    delete m_pill;
}

void NotchProgress::tick() {
    const DownloadManager& manager = m_manager;
    // The running items are kept with the list's counts: a walk over the
    // whole list each second would cross every finished one.
    std::vector<const DownloadItem*> running;
    for (const Uuid& id : m_list.activeIds()) {
        const DownloadItem* item = manager.find(id);
        const auto live = manager.live().find(id);
        const bool retrying = live != manager.live().end() && live->second.retrying;
        if (item && !retrying) {
            running.push_back(item);
        }
    }
    const auto count = static_cast<int>(running.size());
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!manager.settings().notchProgress || count == 0 || screen == nullptr || !placeable()) {
        if (m_pill) {
            m_pill->hide();
        }
        return;
    }
    if (!m_pill) {
        m_pill = new NotchPill;
    }
    // Repositioned on every poll: it follows a change of screen or panel
    // within a second.
    const QRect area = screen->availableGeometry();
    // An area from x = 0 and 1920 wide has its centre at 959, so the pill starts at 849. The
    // available area leaves out panels, so the pill sits just below one at the top.
    m_pill->setGeometry(area.center().x() - pillWidth / 2, area.top() + 4, pillWidth, pillHeight);
    // Filled before show(), so the pill does not appear with old figures. The count includes items
    // of unknown size, which the fraction leaves out.
    m_pill->setFigures(fraction(running), manager.totalSpeed(), count);
    m_pill->show();
}

}  // namespace kesto
