/*
 * Keeps the full text apart from the shortened one that QLabel holds, and shortens it again on
 * each new text, help or resize.
 */
#include "app/kit/eliding_label.h"

#include <QFontMetrics>

namespace kesto {

ElidingLabel::ElidingLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), m_mode(mode) {
    setTextFormat(Qt::PlainText);
    // Ignored lets a layout make the label narrower than its text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidingLabel::setFullText(const QString& text) {
    m_full = text;
    elide();
    updateGeometry();
}

void ElidingLabel::setHelp(const QString& help) {
    m_help = help;
    elide();
}

QSize ElidingLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

QSize ElidingLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    // Measured on the full text, since the base class would measure the shortened one.
    return {metrics.horizontalAdvance(m_full), QLabel::sizeHint().height()};
}

void ElidingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidingLabel::elide() {
    const QString shown = fontMetrics().elidedText(m_full, m_mode, std::max(0, width()));
    setText(shown);
    if (!m_help.isEmpty()) {
        setToolTip(m_help);
    } else {
        setToolTip(shown == m_full ? QString() : m_full);
    }
}

}  // namespace kesto
