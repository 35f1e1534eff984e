#include "app/window/toast_slot.h"

#include <QGraphicsOpacityEffect>
#include <QResizeEvent>
#include <cmath>

#include "app/model/toasts.h"
#include "app/window/toast_bar.h"

namespace kesto {
namespace {

// The card sits 14 in from the sides, 4 below the list and 12 above the
// bottom; the bar itself keeps 4 around the card for its shadow.
constexpr int sideGap = 10, topGap = 2, bottomGap = 6;

}  // namespace

ToastSlot::ToastSlot(Toasts& toasts, QWidget* parent)
    : QWidget(parent), m_toasts(toasts), m_bar(new ToastBar(toasts, this)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_change.setStartValue(0.0);
    m_change.setEndValue(1.0);
    m_change.setDuration(kDurationMs);
    // The ease-out of the platform's animations: fast start, soft landing.
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    m_change.setEasingCurve(easeOut);
    connect(&m_change, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { step(value.toDouble()); });
    connect(&m_change, &QVariantAnimation::finished, this, [this] { step(1); });
    // The bar reads the new toast first (it connected first), so its height
    // is known here.
    connect(&toasts, &Toasts::toastChanged, this, [this] { toastChanged(); });
    m_shown = m_toasts.toast() ? 1 : 0;
    m_bar->setVisible(m_toasts.toast().has_value());
    setFixedHeight(targetHeight());
}

int ToastSlot::barHeight() {
    const int width = std::max(0, this->width() - 2 * sideGap);
    return m_bar->hasHeightForWidth() ? m_bar->heightForWidth(width) : m_bar->sizeHint().height();
}

int ToastSlot::targetHeight() {
    if (!m_toasts.toast()) {
        return 0;
    }
    placeBar();
    // Placing the bar fits its text to the width; measure again after.
    return topGap + barHeight() + bottomGap;
}

void ToastSlot::placeBar() {
    // A hidden bar is placed when it shows: fitting its text costs a text
    // layout, at every width the window passes through.
    if (m_bar->isHidden()) {
        return;
    }
    // The bar fits its text to its width: the width first, then the height
    // that text needs there.
    const int barWidth = std::max(0, width() - 2 * sideGap);
    m_bar->resize(barWidth, m_bar->height());
    m_bar->setGeometry(sideGap, topGap, barWidth, barHeight());
}

void ToastSlot::toastChanged() {
    const bool on = m_toasts.toast().has_value();
    if (on) {
        m_bar->show();
    }
    m_fromHeight = height();
    m_toHeight = targetHeight();
    m_fromShown = m_shown;
    m_toShown = on ? 1 : 0;
    m_change.stop();
    if (m_fromHeight == m_toHeight && m_fromShown == m_toShown) {
        step(1);
        return;
    }
    if (!m_fade) {
        // Only while something moves: an effect renders off screen.
        m_fade = new QGraphicsOpacityEffect(m_bar);
        m_fade->setOpacity(m_shown);
        m_bar->setGraphicsEffect(m_fade);
    }
    m_change.start();
}

void ToastSlot::step(double progress) {
    const int height =
        static_cast<int>(std::lround(m_fromHeight + (m_toHeight - m_fromHeight) * progress));
    m_shown = m_fromShown + (m_toShown - m_fromShown) * progress;
    setFixedHeight(height);
    if (m_fade) {
        m_fade->setOpacity(m_shown);
    }
    if (progress < 1) {
        return;
    }
    // Landed: nothing renders off screen or stays around while idle.
    m_bar->setGraphicsEffect(nullptr);
    m_fade = nullptr;
    m_bar->setVisible(m_toShown > 0);
}

void ToastSlot::settle() {
    if (animating()) {
        m_change.setCurrentTime(m_change.duration());
    }
}

void ToastSlot::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (event->size().width() == event->oldSize().width()) {
        return;
    }
    placeBar();
    // A new width may wrap the text anew; only a settled slot follows it
    // here, a moving one lands at the new height by itself.
    if (!animating()) {
        setFixedHeight(targetHeight());
    } else {
        m_toHeight = targetHeight();
    }
}

}  // namespace kesto
