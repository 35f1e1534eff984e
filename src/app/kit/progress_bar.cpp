/*
 * Draws a capsule bar for either a known fraction or work that cannot be measured. A new fraction
 * starts the growth animation, whose ticks write m_shown and ask for a repaint; without one, a 16
 * ms timer asks for repaints and the stripe's place follows from the clock. paintEvent picks the
 * mode and hands it to the static paint, which keeps no state of its own.
 */
#include "app/kit/progress_bar.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/kit/theme.h"

namespace kesto {

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent), m_tint(Theme::violet()) {
    setMinimumHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_grow.setDuration(300);
    m_grow.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_grow, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_shown = v.toDouble();
        update();
    });
    m_stripe.setInterval(16);
    connect(&m_stripe, &QTimer::timeout, this, [this] { update(); });
    m_clock.start();
}

void ProgressBar::setValue(std::optional<double> value) {
    if (value == m_value) {
        return;
    }
    m_value = value;
    if (value) {
        m_grow.stop();
        // Starts from the fraction on screen, not the previous target: a run from 0.2 to 0.6
        // interrupted at 0.4 goes on from 0.4 without a jump.
        m_grow.setStartValue(m_shown);
        m_grow.setEndValue(*value);
        m_grow.start();
    }
    syncStripe();
    update();
}

void ProgressBar::syncStripe() {
    if (!m_value && isVisible()) {
        // The clock restarts only with the timer, so a sync while the stripe already slides does
        // not throw it back to the left end.
        if (!m_stripe.isActive()) {
            m_clock.restart();
            m_stripe.start();
        }
    } else {
        m_stripe.stop();
    }
}

// setValue does not start the timer on a hidden bar, so showing it has to.
void ProgressBar::showEvent(QShowEvent*) {
    syncStripe();
}

void ProgressBar::hideEvent(QHideEvent*) {
    m_stripe.stop();
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // m_value only chooses the mode here; the fraction drawn is the animated one.
    const std::optional<double> drawn = m_value ? std::optional<double>(m_shown) : std::nullopt;
    paint(painter, QRectF(rect()), drawn, m_tint, palette(), stripePhase(m_clock.elapsed()));
}

double ProgressBar::stripePhase(qint64 ms) {
    // At 500 ms leg is 0.5 and the result 0.5; at 1500 ms leg is 0.5 again, now on the way back.
    const double t = static_cast<double>(ms % 2000) / 1000.0;
    const double leg = t <= 1.0 ? t : 2.0 - t;
    return 0.5 - 0.5 * std::cos(std::numbers::pi * leg);
}

void ProgressBar::paint(QPainter& painter, const QRectF& rect, std::optional<double> value,
                        const QColor& tint, const QPalette& palette, double phase) {
    const double w = rect.width();
    const double h = rect.height();
    const double radius = h / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::withAlpha(Theme::secondary(palette), 0.18 / 0.58));
    painter.drawRoundedRect(rect, radius, radius);
    if (!value) {
        painter.setBrush(Theme::withAlpha(tint, 0.6));
        // The stripe is a quarter of the bar, so its left edge travels three quarters: on a 120
        // wide bar from 0 to 90, where its right end meets the bar's.
        painter.drawRoundedRect(QRectF(rect.left() + 0.75 * w * phase, rect.top(), 0.25 * w, h),
                                radius, radius);
    } else if (*value > 0) {
        // A fraction above 0 shows at least 6 pixels, and one above 1 counts as 1. On a 120 wide
        // bar 0.01 gives 6 and 0.5 gives 60; the outer min keeps a bar narrower than 6 from
        // overflowing.
        const double width = std::min(w, std::max(w * std::min(*value, 1.0), 6.0));
        const QRectF filled(rect.left(), rect.top(), width, h);
        QLinearGradient gradient(filled.topLeft(), filled.bottomLeft());
        gradient.setColorAt(0, tint.lighter(118));
        gradient.setColorAt(1, tint);
        painter.setBrush(gradient);
        painter.drawRoundedRect(filled, radius, radius);
    }
    painter.restore();
}

}  // namespace kesto
