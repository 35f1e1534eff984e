#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <string>

class QLabel;
class QPushButton;
class QWidget;

// What the sheets share in looks: the text styles of their titles, notes and
// captions, and the tinted prominent button.
namespace kesto::SheetStyle {

// UTF-8 to Qt text.
inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The shared colours of meaning (accent, success, failure, warning, information).
QColor violet();
QColor good();
QColor bad();
QColor amber();
QColor indigo();

// A sheet's heading: larger and bold.
void title(QLabel* label);
// A dimmer note under the heading.
void secondary(QWidget* widget);
// Smaller text for tips and captions.
void caption(QWidget* widget);
// Slightly smaller text for counts and folder rows.
void callout(QWidget* widget);
// Text in one colour (errors, tips, counts).
void tint(QWidget* widget, const QColor& color);
// The filled accent button a sheet's main action uses.
void prominent(QPushButton* button, const QColor& tint);

// A label that wraps to as many lines as it needs.
QLabel* wrappingLabel(const QString& text, QWidget* parent = nullptr);

}  // namespace kesto::SheetStyle
