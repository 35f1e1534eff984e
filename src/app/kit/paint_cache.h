#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <cstddef>
#include <unordered_map>

namespace kesto {

// Drawings that repeat from row to row (a card, a badge) rendered once into
// a pixmap and then only copied. Antialiased shapes are costly to fill (the
// raster engine even hands them to worker threads); a copy of a few dozen
// lines is not. The pixmap keeps the drawing's place within a device pixel,
// so a copy looks exactly like the drawing.
class PaintCache {
  public:
    // The drawings kept.
    enum Kind { rowCard = 1, fileBadge, roundIcon };
    // What a drawing depends on; `kind` tells drawings apart, the rest is
    // theirs to fill.
    struct Key {
        int kind = 0;
        QRgb first = 0;
        QRgb second = 0;
        int number = 0;
        QString text;
        double width = 0;
        double height = 0;
        // An opaque colour the drawing always lies on, or 0. The copy then
        // replaces what is under it instead of blending with it, which for
        // a row's card is most of the cost of painting a row.
        QRgb backdrop = 0;
        bool operator==(const Key&) const = default;
    };

    // Paints what `render(painter, bounds)` would paint inside `bounds`
    // (and up to `margin` around it) from the cached pixmap.
    template <typename Render>
    static void draw(QPainter& painter, const QRectF& bounds, double margin, Key key,
                     Render&& render) {
        const Placed placed = place(painter, bounds, margin, std::move(key));
        if (!placed.cacheable) {
            render(painter, bounds);
            return;
        }
        if (placed.pixmap) {
            painter.drawPixmap(placed.at, *placed.pixmap);
            return;
        }
        QImage image = placed.blank;
        {
            QPainter into(&image);
            into.translate(placed.shift);
            render(into, QRectF(margin, margin, bounds.width(), bounds.height()));
        }
        painter.drawPixmap(placed.at, store(placed, image));
    }

    // Drawings cached so far (tests).
    static size_t size();
    static void clear();

  private:
    struct FullKey {
        Key key;
        double ratio = 1;
        int fx = 0;
        int fy = 0;
        bool operator==(const FullKey&) const = default;
    };
    struct Hash {
        size_t operator()(const FullKey& k) const;
    };
    struct Placed {
        bool cacheable = false;
        const QPixmap* pixmap = nullptr;  // found
        FullKey key;
        QPointF at;     // where the pixmap goes, in the painter's coordinates
        QPointF shift;  // where the drawing starts inside the pixmap
        QImage blank;   // to draw into when not found
    };
    static Placed place(QPainter& painter, const QRectF& bounds, double margin, Key key);
    static const QPixmap& store(const Placed& placed, const QImage& image);
    static std::unordered_map<FullKey, QPixmap, Hash>& cache();
};

}  // namespace kesto
