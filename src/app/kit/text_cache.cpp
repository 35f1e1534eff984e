#include "app/kit/text_cache.h"

#include <QFontMetrics>
#include <QGlyphRun>
#include <QHashFunctions>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>
#include <cmath>

namespace kesto {
namespace {

// A screenful of rows holds a few dozen texts; far more means texts keep
// changing, and starting over costs one shaping each.
constexpr size_t kLimit = 2048;

// Whether every pixel that glyphs in `ink` (their boxes, which the font
// rounds outwards) may touch lies inside `rect`.
bool whollyInside(const QRectF& ink, const QRectF& rect) {
    return std::floor(ink.left()) >= std::ceil(rect.left()) &&
           std::floor(ink.top()) >= std::ceil(rect.top()) &&
           std::ceil(ink.right()) <= std::floor(rect.right()) &&
           std::ceil(ink.bottom()) <= std::floor(rect.bottom());
}

}  // namespace

size_t TextCache::Hash::operator()(const Key& key) const {
    return qHashMulti(0, key.fontId, key.text, key.width, key.elide);
}

const TextCache::Entry& TextCache::entry(const QRectF& rect, int fontId, const QFont& font,
                                         const QString& text, Qt::TextElideMode elide) {
    Key key{fontId, text, 0, static_cast<int>(elide)};
    if (elide != Qt::ElideNone) {
        key.width = static_cast<int>(std::lround(rect.width() * 64));
    }
    if (const auto found = m_entries.find(key); found != m_entries.end()) {
        return found->second;
    }
    if (m_entries.size() >= kLimit) {
        m_entries.clear();
    }
    Entry made;
    made.shown = elide == Qt::ElideNone
                     ? text
                     : QFontMetrics(font).elidedText(text, elide, static_cast<int>(rect.width()));
    // Measured as the painter measures one line it draws in a rectangle.
    QTextLayout layout(made.shown, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        // One line however long, as drawn.
        line.setLineWidth(0x01000000);
        made.advance = line.horizontalAdvance();
        made.width = line.naturalTextWidth();
        // Not QTextLine::height(), which is rounded up.
        made.height = line.ascent() + line.descent();
    }
    layout.endLayout();
    // Where the glyphs' pixels may fall, from the line's top left.
    made.runs = layout.glyphRuns();
    for (const QGlyphRun& run : made.runs) {
        const QRawFont face = run.rawFont();
        const QList<quint32> glyphs = run.glyphIndexes();
        const QList<QPointF> at = run.positions();
        for (qsizetype i = 0; i < glyphs.size() && i < at.size(); ++i) {
            made.ink |= face.boundingRect(glyphs[i]).translated(at[i]);
        }
    }
    return m_entries.emplace(std::move(key), std::move(made)).first->second;
}

QString TextCache::shown(const QRectF& rect, int fontId, const QFont& font, const QString& text,
                         Qt::TextElideMode elide) {
    return entry(rect, fontId, font, text, elide).shown;
}

void TextCache::draw(QPainter& painter, const QRectF& rect, int fontId, const QFont& font,
                     const QString& text, int flags, Qt::TextElideMode elide) {
    if (text.isEmpty()) {
        return;
    }
    const Entry& found = entry(rect, fontId, font, text, elide);
    double x = rect.left();
    if (flags & Qt::AlignRight) {
        x = rect.right() - found.advance;
    } else if (flags & Qt::AlignHCenter) {
        x = rect.left() + (rect.width() - found.advance) / 2;
    }
    double y = rect.top();
    if (flags & Qt::AlignVCenter) {
        y += (rect.height() - found.height) / 2;
    } else if (flags & Qt::AlignBottom) {
        y = rect.bottom() - found.height;
    }
    // The glyphs as laid out once; the painter's pen colours them.
    auto draw = [&](const Entry& shown) {
        for (const QGlyphRun& run : shown.runs) {
            painter.drawGlyphRun(QPointF(x, y), run);
        }
    };
    // Cut at the rectangle, like the painter's own text drawing, where
    // something reaches out of it: a shortened text may still be a pixel too
    // wide, marks above capitals may reach over the line. Cutting costs, so
    // only then.
    if (whollyInside(found.ink.translated(x, y), rect)) {
        draw(found);
        return;
    }
    painter.save();
    painter.setClipRect(rect, Qt::IntersectClip);
    draw(found);
    painter.restore();
}

}  // namespace kesto
