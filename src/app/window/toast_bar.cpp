/*
 * Shows the current toast and passes clicks on its two buttons to the Toasts model. The
 * toastChanged signal leads to refresh(), which copies the toast, updates the labels and buttons,
 * and then cuts the text to the width left for it. A resize repeats only the cutting, and painting
 * takes its tint from the copy, so both still work once the model has no toast. The bar does not
 * hide itself when closed; it only tells the model.
 */
#include "app/window/toast_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextLayout>

#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/model/toasts.h"
#include "core/model/localization.h"

namespace kesto {
namespace {

// The text cut at the end of its last allowed line, with an ellipsis.
QString fitLines(const QString& text, const QFont& font, double width, int lines) {
    if (width <= 0) {
        return text;
    }
    // Lays the text out line by line until it ends or one line more than allowed appears. With 2
    // lines allowed, a valid third line sets more, and endOfLast still holds the start of the
    // second.
    QTextLayout layout(text, font);
    layout.beginLayout();
    int shown = 0;
    int endOfLast = 0;
    bool more = false;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        // The width decides how much text the line takes, and so where the next createLine()
        // begins.
        line.setLineWidth(width);
        if (shown == lines) {
            more = true;
            break;
        }
        ++shown;
        endOfLast = line.textStart();
    }
    layout.endLayout();
    if (!more) {
        return text;
    }
    const QFontMetricsF fm(font);
    // Everything from the start of the last allowed line is elided as one piece, so the ellipsis
    // falls at the end of that line; the lines before it stay as they are.
    const QString last = fm.elidedText(text.mid(endOfLast), Qt::ElideRight, width);
    return text.left(endOfLast) + last;
}

}  // namespace

QColor ToastBar::kindColor(Toast::Kind kind) {
    switch (kind) {
        case Toast::Kind::ok:
            return Theme::good();
        case Toast::Kind::info:
            return Theme::indigo();
        case Toast::Kind::error:
            return Theme::bad();
    }
    // Reached only by a value outside the cases above; a kind added without its own case would be
    // shown as info, here and in kindSymbol().
    return Theme::indigo();
}

const char* ToastBar::kindSymbol(Toast::Kind kind) {
    switch (kind) {
        case Toast::Kind::ok:
            return "checkmark.circle.fill";
        case Toast::Kind::info:
            return "info.circle.fill";
        case Toast::Kind::error:
            return "exclamationmark.triangle.fill";
    }
    return "info.circle.fill";
}

ToastBar::ToastBar(Toasts& toasts, QWidget* parent)
    : QWidget(parent),
      m_toasts(toasts),
      m_icon(new QLabel(this)),
      m_text(new QLabel(this)),
      m_action(new QPushButton(this)),
      m_close(new QPushButton(this)) {
    auto* row = new QHBoxLayout(this);
    // 10 inside the card, which leaves room for its shadow.
    row->setContentsMargins(14, 12, 14, 16);
    row->setSpacing(8);
    m_icon->setFixedSize(16, 16);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    m_text->setFont(Theme::callout());
    m_text->setWordWrap(true);
    m_text->setObjectName(QStringLiteral("toastText"));
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    row->addWidget(m_text, 1);
    m_action->setObjectName(QStringLiteral("toastAction"));
    row->addWidget(m_action, 0, Qt::AlignVCenter);
    m_close->setFlat(true);
    m_close->setFixedSize(22, 22);
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setToolTip(QString::fromStdString(L("Đóng")));
    m_close->setAccessibleName(QString::fromStdString(L("Đóng")));
    m_close->setStyleSheet(QStringLiteral("QPushButton { border: none; }"));
    row->addWidget(m_close, 0, Qt::AlignVCenter);
    connect(m_action, &QPushButton::clicked, this, [this] { m_toasts.toastAction(); });
    connect(m_close, &QPushButton::clicked, this, [this] { m_toasts.closeToast(); });
    connect(&toasts, &Toasts::toastChanged, this, [this] { refresh(); });
    // Picks up a toast that was already there before the signal was connected.
    refresh();
}

QString ToastBar::shownText() const {
    return m_text->text();
}

void ToastBar::refresh() {
    const auto& toast = m_toasts.toast();
    // Without a toast the bar keeps the last one: it is what slides away
    // (its place shows and hides it).
    if (!toast) {
        return;
    }
    // A copy, because fitText() and paintEvent() need the toast after the model has dropped it.
    m_toast = *toast;
    const QColor tint = kindColor(m_toast.kind);
    m_icon->setPixmap(Symbols::pixmap(kindSymbol(m_toast.kind), 16, tint, devicePixelRatioF()));
    const QString whole = QString::fromStdString(m_toast.text);
    // The label may hold a shortened text, so the tooltip and the accessible name carry the whole
    // of it.
    m_text->setToolTip(whole);
    m_text->setAccessibleName(whole);
    // The button's visibility and title must be set before fitText(), since textWidth() subtracts
    // the button's width only when it is not hidden.
    m_action->setVisible(m_toast.actionTitle.has_value());
    if (m_toast.actionTitle) {
        m_action->setText(QString::fromStdString(*m_toast.actionTitle));
    }
    m_close->setIcon(
        QIcon(Symbols::pixmap("xmark", 12, Theme::secondary(palette()), devicePixelRatioF())));
    fitText();
    update();
}

int ToastBar::textWidth() const {
    // The text takes what its neighbours leave of the bar's width. Read from
    // the bar, not the label: a label that was never laid out (the first
    // toast) still has the size it was made with.
    const auto* row = static_cast<QHBoxLayout*>(layout());
    const QMargins margins = row->contentsMargins();
    int others = m_icon->width() + m_close->width() + 2 * row->spacing();
    // isHidden() tells whether the button itself was hidden; isVisible() would also be false while
    // the bar is not yet on screen, and the text would then be fitted too wide.
    if (!m_action->isHidden()) {
        others += m_action->sizeHint().width() + row->spacing();
    }
    // At a width of 400 without an action, the margins take 28 and the icon, close button and gaps
    // 54, which leaves 318. The floor of 40 keeps the width positive for fitLines(), which would
    // return the text uncut at 0 or less.
    return std::max(40, width() - margins.left() - margins.right() - others);
}

void ToastBar::fitText() {
    // Starts from the whole text each time, not from the label, so a bar that grows wider regains
    // words cut earlier.
    const QString whole = QString::fromStdString(m_toast.text);
    m_text->setText(fitLines(whole, m_text->font(), textWidth(), maxLines(m_toast.kind)));
}

void ToastBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitText();
}

void ToastBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor tint = kindColor(m_toast.kind);
    const QRectF card = QRectF(rect()).adjusted(4, 2, -4, -6);
    // A soft shadow, 3 down.
    for (int i = 1; i <= 4; ++i) {
        QPainterPath shade;
        shade.addRoundedRect(card.translated(0, 3).adjusted(-i, -i + 1, i, i), 10 + i, 10 + i);
        p.fillPath(shade, QColor(0, 0, 0, 10));
    }
    QPainterPath shape;
    shape.addRoundedRect(card, 10, 10);
    // The order matters: the window colour covers the shadow under the card, then the tint and the
    // material go over it.
    p.fillPath(shape, palette().color(QPalette::Window));
    p.fillPath(shape, Theme::withAlpha(tint, 0.12));
    p.fillPath(shape, Theme::material(palette(), 0.55));
    p.setPen(QPen(Theme::withAlpha(tint, 0.35), 1));
    // Inset by half the pen's width, so the 1-wide border stays within the card; the radius
    // shrinks by the same half.
    p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
}

}  // namespace kesto
