#pragma once

#include <QColor>
#include <QString>
#include <string>

class QLabel;
class QPushButton;
class QVariantAnimation;
class QWidget;

// What the sheets share in looks: the text styles of their titles, notes and
// captions, the tinted main button and the symbol-and-text rows.
namespace kesto::SheetStyle {

// UTF-8 to Qt text.
inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A sheet's heading.
void title(QWidget* widget);
// A dimmer note.
void secondary(QWidget* widget);
// Smaller text for tips and captions.
void caption(QWidget* widget);
// Slightly smaller text for counts, folder rows and messages.
void callout(QWidget* widget);
// Text in one colour (errors, tips, counts).
void tint(QWidget* widget, const QColor& color);
// The filled accent button of a sheet's main action.
void prominent(QPushButton* button, const QColor& tint);
// A link-style button (flat, accent text).
QPushButton* linkButton(const QString& text, QWidget* parent);

// A label that wraps to as many lines as it needs.
QLabel* wrappingLabel(const QString& text, QWidget* parent = nullptr);
// A symbol drawn in a colour, `side` pixels square.
QLabel* symbolLabel(const char* symbol, int side, const QColor& color, QWidget* parent);
// A row of a symbol and a wrapping text in one colour; the row carries the
// object name, the text label is its child named `name` + "Text".
QWidget* symbolRow(const char* symbol, const QString& text, const QColor& color, bool captionSize,
                   const QString& name, QWidget* parent);

// Gives an animation the motion of a critically damped spring that responds
// in `response` seconds: a quick start that eases out without overshoot,
// lasting until the spring has all but settled.
void springMotion(QVariantAnimation& animation, double response);

}  // namespace kesto::SheetStyle
