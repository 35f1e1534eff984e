#include "app/sheets/sheet_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVariantAnimation>
#include <cmath>
#include <numbers>

#include "app/window/symbols.h"
#include "app/window/theme.h"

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
    font.setBold(widget->font().bold());
    widget->setFont(font);
}

void callout(QWidget* widget) {
    QFont font = Theme::callout();
    font.setBold(widget->font().bold());
    widget->setFont(font);
}

void tint(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

void prominent(QPushButton* button, const QColor& tint) {
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, tint);
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Disabled, QPalette::Button, Theme::withAlpha(tint, 0.45));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 170));
    button->setPalette(palette);
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    callout(button);
    tint(button, Theme::violet());
    QPalette palette = button->palette();
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, Theme::tertiary(palette));
    button->setPalette(palette);
    return button;
}

QLabel* wrappingLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* symbolLabel(const char* symbol, int side, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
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
    line->addWidget(symbolLabel(symbol, side, color, row), 0, Qt::AlignTop);
    line->addWidget(label, 1);
    return row;
}

namespace {

// The spring runs for 1.2 responses; over that time its phase advances by
// 2π · 1.2 whatever the response, so one curve serves every duration.
constexpr double springSpan = 1.2;

double springAt(double progress) {
    const double phase = 2 * std::numbers::pi * springSpan;
    auto position = [phase](double p) { return 1 - (1 + phase * p) * std::exp(-phase * p); };
    // Scaled so that the curve ends exactly at 1.
    return position(progress) / position(1);
}

}  // namespace

void springMotion(QVariantAnimation& animation, double response) {
    QEasingCurve curve;
    curve.setCustomType(springAt);
    animation.setEasingCurve(curve);
    animation.setDuration(static_cast<int>(std::lround(response * springSpan * 1000)));
}

}  // namespace kesto::SheetStyle
