/*
 * Paints a rounded tile tinted by file category, with a symbol and a short extension on it. The
 * widget and outside callers share the static paint(), which builds a cache key and lets the paint
 * cache either copy a stored pixmap or call draw(). draw() does the real work and derives the
 * tile's proportions from the side of the square.
 */
#include "app/kit/file_badge.h"

#include <QPainter>
#include <QPainterPath>

#include "app/base/symbol_names.h"
#include "app/kit/paint_cache.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"

namespace kesto {

FileBadge::FileBadge(FileCategory category, QString ext, int side, QWidget* parent)
    : QWidget(parent), m_category(category), m_ext(std::move(ext)), m_side(side) {
    // Room for the shadow around the tile, which paintEvent() puts at (2, 1): 2 on the left and
    // right, 1 above and 5 below.
    setFixedSize(side + 4, side + 6);
    setAttribute(Qt::WA_TranslucentBackground);
}

void FileBadge::set(FileCategory category, QString ext) {
    if (category == m_category && ext == m_ext) {
        return;
    }
    m_category = category;
    m_ext = std::move(ext);
    update();
}

void FileBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(2, 1, m_side, m_side), m_category, m_ext);
}

void FileBadge::paint(QPainter& painter, const QRectF& rect, FileCategory category,
                      const QString& ext) {
    // The halo reaches 4 beyond the tile and 2 more below.
    PaintCache::Key key;
    key.kind = PaintCache::fileBadge;
    // Whatever tells one drawing from another has to be in the key, or a pixmap made for other
    // values would be copied.
    key.number = static_cast<int>(static_cast<FileCategory::Value>(category));
    key.text = ext;
    key.width = rect.width();
    key.height = rect.height();
    PaintCache::draw(painter, rect, 6, std::move(key), [&](QPainter& into, const QRectF& place) {
        draw(into, place, category, ext);
    });
}

void FileBadge::draw(QPainter& painter, const QRectF& rect, FileCategory category,
                     const QString& ext) {
    const double s = rect.width();
    const QColor tint = Theme::color(category);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(rect, 0.26 * s, 0.26 * s);
    // A soft shadow in the kind's colour, 2 down.
    for (int i = 3; i >= 1; --i) {
        QPainterPath halo;
        // Widest first, growing by 3.9, 2.6 and 1.3; the layers overlap, so the shadow is densest
        // next to the tile.
        const double grow = i * 1.3;
        halo.addRoundedRect(rect.translated(0, 2).adjusted(-grow, -grow, grow, grow),
                            0.26 * s + grow, 0.26 * s + grow);
        painter.fillPath(halo, Theme::withAlpha(tint, 0.35 / 5));
    }
    QLinearGradient fill(rect.topLeft(), rect.bottomRight());
    fill.setColorAt(0, tint);
    fill.setColorAt(1, Theme::withAlpha(tint, 0.65));
    painter.fillPath(tile, fill);
    painter.setPen(QPen(QColor(255, 255, 255, 46), 1));
    painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 0.26 * s - 0.5, 0.26 * s - 0.5);

    const double iconSide = 0.38 * s;
    QRectF iconArea = rect;
    if (!ext.isEmpty()) {
        // Leaves room for the extension: at a side of 50 the symbol's area ends 9 above the tile's
        // bottom and the text's area 4 above it.
        iconArea.setBottom(rect.bottom() - 0.18 * s);
    }
    Symbols::paint(painter, iconArea, SymbolNames::category(category), iconSide, Qt::white);
    if (!ext.isEmpty() && ext.size() <= kMaxExt) {
        QFont font = Theme::font(0.19 * s, QFont::Black);
        painter.setFont(font);
        painter.setPen(QColor(255, 255, 255, 235));
        const QRectF textArea(rect.left(), rect.top(), rect.width(), rect.height() - 0.08 * s);
        painter.drawText(textArea, Qt::AlignHCenter | Qt::AlignBottom, ext);
    }
    painter.restore();
}

}  // namespace kesto
