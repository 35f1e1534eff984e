/*
 * Gives sheets their common look. The small functions take a widget's font or palette, change what
 * they need and set it back, so a font style and a colour can be combined in either order; the
 * builders for buttons, labels and rows are put together from them. Colours for text pass through
 * a brightness check that depends on the widget's palette. The last part turns a spring's response
 * time into an easing curve and a duration.
 */
#include "app/sheets/sheet_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVariantAnimation>
#include <cmath>
#include <numbers>

#include "app/kit/symbols.h"
#include "app/kit/theme.h"

namespace kesto::SheetStyle {

void title(QWidget* widget) {
    widget->setFont(Theme::title2());
}

void secondary(QWidget* widget) {
    QPalette palette = widget->palette();
    const QColor dim = Theme::secondary(palette);
    palette.setColor(QPalette::WindowText, dim);
    palette.setColor(QPalette::Text, dim);
    widget->setPalette(palette);
}

void caption(QWidget* widget) {
    QFont font = Theme::caption();
    // The theme's font replaces the widget's whole font, so boldness set earlier is carried over
    // by hand. Other traits, such as italics, are not.
    font.setBold(widget->font().bold());
    widget->setFont(font);
}

void callout(QWidget* widget) {
    QFont font = Theme::callout();
    font.setBold(widget->font().bold());
    widget->setFont(font);
}

namespace {

// Brightness as the eye weighs it, from 0 for black to 1 for white. The power of 2.2 roughly
// undoes the display's gamma before the channels are summed. A grey of 0.5 gives about 0.22, one
// of 0.4 about 0.13.
double luminance(const QColor& color) {
    auto linear = [](double channel) { return std::pow(channel, 2.2); };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
           0.0722 * linear(color.blueF());
}

// The deep accents (violet, indigo) are too dark to read as text on a dark
// window: there they are mixed with white until they stand out.
QColor readable(const QColor& color, const QPalette& palette) {
    if (!Theme::isDark(palette) || luminance(color) >= 0.18) {
        return color;
    }
    // Each channel goes 40% of its way to full. A grey of 0.4 falls below the 0.18 limit and
    // becomes 0.4 + 0.6 × 0.4 = 0.64, with a brightness of about 0.37.
    const double white = 0.4;
    return QColor::fromRgbF(float(color.redF() + (1 - color.redF()) * white),
                            float(color.greenF() + (1 - color.greenF()) * white),
                            float(color.blueF() + (1 - color.blueF()) * white), color.alphaF());
}

}  // namespace

void tint(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    const QColor shown = readable(color, palette);
    palette.setColor(QPalette::WindowText, shown);
    palette.setColor(QPalette::Text, shown);
    // Buttons draw their text in this role, so linkButton() depends on it.
    palette.setColor(QPalette::ButtonText, shown);
    widget->setPalette(palette);
}

void prominent(QPushButton* button, const QColor& tint) {
    // A solid fill: the style's own bevel lightens the tint so far that
    // white text on it is hard to read. The button keeps the height of its
    // plain neighbours.
    QPushButton plain(button->text());
    plain.setFont(button->font());
    // Measured on a throwaway button, because the style sheet set below has no vertical padding
    // and would give a lower one. Text and font have to be set before prominent() is called, as
    // both decide this height.
    const int height = plain.sizeHint().height();
    const QColor faded = Theme::withAlpha(tint, 0.45);
    // The first arg() call fills %1 to %3 together. Each later one fills the lowest number left,
    // so red, green, blue and alpha must follow in this order.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: 1px solid %2;"
                       " border-radius: 5px; padding: 0 14px; }"
                       "QPushButton:hover { background: %3; }"
                       "QPushButton:pressed { background: %2; }"
                       "QPushButton:focus { border: 2px solid palette(highlight); }"
                       "QPushButton:disabled { background: rgba(%4, %5, %6, %7);"
                       " color: rgba(255, 255, 255, 170); border-color: transparent; }")
            .arg(tint.name(), tint.darker(125).name(), tint.lighter(112).name())
            .arg(faded.red())
            .arg(faded.green())
            .arg(faded.blue())
            .arg(faded.alpha()));
    button->setMinimumHeight(height);
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    // Push buttons in a dialog are auto-default; without this, Enter could press the link instead
    // of the main action.
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    callout(button);
    tint(button, Theme::violet());
    QPalette palette = button->palette();
    // tint() has coloured the text for all states, the disabled one included, so this has to come
    // after it.
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, Theme::tertiary(palette));
    button->setPalette(palette);
    return button;
}

QLabel* wrappingLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    // Text that happens to hold tags is shown as written, not read as rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* symbolLabel(const char* symbol, int side, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Drawn at the label's own pixel ratio, so that the symbol stays sharp on a dense screen.
    label->setPixmap(Symbols::pixmap(symbol, side, color, label->devicePixelRatioF()));
    label->setFixedSize(side, side);
    // Decoration only: the text beside it says everything.
    label->setAccessibleName(QString());
    return label;
}

QWidget* symbolRow(const char* symbol, const QString& text, const QColor& color, bool captionSize,
                   const QString& name, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(name);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    auto* label = wrappingLabel(text, row);
    label->setObjectName(name + "Text");
    if (captionSize) {
        caption(label);
    } else {
        callout(label);
    }
    tint(label, color);
    const int side = captionSize ? 12 : 14;
    // Aligned to the top, the symbol stays beside the first line when the text wraps; the text
    // takes the remaining width.
    line->addWidget(symbolLabel(symbol, side, color, row), 0, Qt::AlignTop);
    line->addWidget(label, 1);
    return row;
}

namespace {

// The spring runs for 1.2 responses; over that time its phase advances by
// 2π · 1.2 whatever the response, so one curve serves every duration.
constexpr double springSpan = 1.2;

// Position of a critically damped spring, 1 - (1 + x)e^-x, where x runs from 0 to 2π · 1.2, about
// 7.54. Unscaled it would stop at about 0.995 and leave a small jump at the end. Halfway through
// the time it has covered about 89% of the way.
double springAt(double progress) {
    const double phase = 2 * std::numbers::pi * springSpan;
    auto position = [phase](double p) { return 1 - (1 + phase * p) * std::exp(-phase * p); };
    // Scaled so that the curve ends exactly at 1.
    return position(progress) / position(1);
}

}  // namespace

void springMotion(QVariantAnimation& animation, double response) {
    QEasingCurve curve;
    // Qt takes a plain function here, which cannot carry the response along; the response goes
    // into the duration alone.
    curve.setCustomType(springAt);
    animation.setEasingCurve(curve);
    // In milliseconds: a response of 0.35 seconds runs for 0.35 × 1.2 × 1000 = 420.
    animation.setDuration(static_cast<int>(std::lround(response * springSpan * 1000)));
}

}  // namespace kesto::SheetStyle
