/*
 * Draws the change from one text to the next character by character, while the label itself
 * already holds the new text. showText keeps the old text in m_from and runs m_roll from 0 to 1;
 * its ticks ask for repaints, and its end clears m_from. paintEvent leaves a still label to QLabel
 * and otherwise draws both texts itself.
 */
#include "app/kit/rolling_label.h"

#include <QPainter>
#include <algorithm>

namespace kesto {

RollingLabel::RollingLabel(QWidget* parent) : QLabel(parent) {
    m_roll.setStartValue(0.0);
    m_roll.setEndValue(1.0);
    m_roll.setDuration(kDurationMs);
    m_roll.setEasingCurve(QEasingCurve::InOutCubic);
    connect(&m_roll, &QVariantAnimation::valueChanged, this, [this] { update(); });
    // Emitted when a roll reaches its end, not when stop() cuts it short, so showText handles
    // m_from itself in that case.
    connect(&m_roll, &QVariantAnimation::finished, this, [this] {
        m_from.clear();
        update();
    });
}

void RollingLabel::showText(const QString& text, bool roll, bool upward) {
    // Compares with the target text: asking again for the text being rolled to leaves the roll
    // running.
    if (text == this->text()) {
        return;
    }
    if (roll) {
        // A roll that is still under way starts again from where the eye is:
        // the text it was rolling to.
        m_from = this->text();
        m_upward = upward;
        m_roll.stop();
        m_roll.start();
    } else if (rolling()) {
        // A quiet change during a roll lands it at once.
        m_roll.stop();
        m_from.clear();
    }
    // Comes last, because m_from is taken from the text that this replaces.
    setText(text);
}

void RollingLabel::paintEvent(QPaintEvent* event) {
    // A roll from an empty text has nothing to leave, so QLabel shows the new text at once.
    if (!rolling() || m_from.isEmpty()) {
        QLabel::paintEvent(event);
        return;
    }
    const double t = m_roll.currentValue().toDouble();
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font());
    painter.setClipRect(contentsRect());
    const QColor ink = palette().color(foregroundRole());
    const QFontMetricsF metrics(font());
    const QRectF area = contentsRect();
    // Centres the line: in an area 20 high from 0, a font 16 high with ascent 12 gets its baseline
    // at 2 + 12 = 14.
    const double baseline = area.top() + (area.height() - metrics.height()) / 2 + metrics.ascent();
    const double rise = metrics.height();
    // The new text comes from below when the value grows.
    const double enter = (1 - t) * rise * (m_upward ? 1 : -1);
    // Old and new stay one line height apart. Upward with a height of 16, at t = 0.25 the new text
    // is 12 below the baseline and the old one 4 above it.
    const double leave = t * rise * (m_upward ? -1 : 1);
    const QString& to = text();
    const qsizetype count = std::max(to.size(), m_from.size());
    double xTo = area.left();
    double xFrom = area.left();
    for (qsizetype i = 0; i < count; ++i) {
        const bool hasTo = i < to.size();
        const bool hasFrom = i < m_from.size();
        // An equal character stands still only if it also keeps its x; a wider character before it
        // makes it roll too. The 1 is added because qFuzzyCompare does not work against zero.
        if (hasTo && hasFrom && to[i] == m_from[i] && qFuzzyCompare(xTo + 1, xFrom + 1)) {
            painter.setPen(ink);
            painter.setOpacity(1);
            painter.drawText(QPointF(xTo, baseline), QString(to[i]));
        } else {
            // A character at no opacity leaves no trace: not drawn at all.
            if (hasFrom && t < 1) {
                painter.setPen(ink);
                painter.setOpacity(1 - t);
                painter.drawText(QPointF(xFrom, baseline + leave), QString(m_from[i]));
            }
            if (hasTo && t > 0) {
                painter.setPen(ink);
                painter.setOpacity(t);
                painter.drawText(QPointF(xTo, baseline + enter), QString(to[i]));
            }
        }
        // The two texts advance separately, and a text that has run out stops advancing.
        if (hasTo) {
            xTo += metrics.horizontalAdvance(to[i]);
        }
        if (hasFrom) {
            xFrom += metrics.horizontalAdvance(m_from[i]);
        }
    }
}

}  // namespace kesto
