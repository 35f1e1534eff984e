#include "app/sheets/sheet_style.h"

#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace kesto::SheetStyle {

namespace {

void scaleFont(QWidget* widget, double factor, bool bold) {
    QFont font = widget->font();
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * factor);
    } else {
        font.setPixelSize(std::max(1, static_cast<int>(font.pixelSize() * factor)));
    }
    if (bold) {
        font.setBold(true);
    }
    widget->setFont(font);
}

}  // namespace

QColor violet() {
    return QColor::fromRgbF(0.45f, 0.30f, 0.85f);
}
QColor good() {
    return QColor::fromRgbF(0.20f, 0.70f, 0.45f);
}
QColor bad() {
    return QColor::fromRgbF(0.90f, 0.30f, 0.30f);
}
QColor amber() {
    return QColor::fromRgbF(1.0f, 0.70f, 0.20f);
}
QColor indigo() {
    return QColor::fromRgbF(0.24f, 0.22f, 0.62f);
}

void title(QLabel* label) {
    scaleFont(label, 1.45, true);
}

void secondary(QWidget* widget) {
    QPalette palette = widget->palette();
    QColor dim = palette.color(QPalette::WindowText);
    dim.setAlphaF(0.6);
    palette.setColor(QPalette::WindowText, dim);
    palette.setColor(QPalette::Text, dim);
    widget->setPalette(palette);
}

void caption(QWidget* widget) {
    scaleFont(widget, 0.85, false);
}

void callout(QWidget* widget) {
    scaleFont(widget, 0.95, false);
}

void tint(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

void prominent(QPushButton* button, const QColor& tint) {
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, tint);
    palette.setColor(QPalette::ButtonText, Qt::white);
    QColor dimmed = tint;
    dimmed.setAlphaF(0.45);
    palette.setColor(QPalette::Disabled, QPalette::Button, dimmed);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 170));
    button->setPalette(palette);
    button->setAutoFillBackground(false);
}

QLabel* wrappingLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace kesto::SheetStyle
