#pragma once

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <string_view>

class QPainter;

namespace kesto {

// The interface's symbols: monochrome SVG files compiled in under
// ":/icons/NAME.svg", named after the symbol ("pause.fill"), drawn in any
// colour at paint time.
class Symbols {
  public:
    // The resource path of a symbol; a few names share one drawing.
    static QString path(std::string_view name);
    static bool exists(std::string_view name);
    // The symbol tinted with `color`, `side` device-independent pixels
    // square, for a screen of `ratio` device pixels per pixel. Cached.
    static QPixmap pixmap(std::string_view name, int side, const QColor& color, qreal ratio = 1.0);
    // Draws the symbol centred in `rect` at `side` pixels.
    static void paint(QPainter& painter, const QRectF& rect, std::string_view name, double side,
                      const QColor& color);
};

}  // namespace kesto
