#pragma once

#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QRectF>
#include <QString>
#include <cstddef>
#include <unordered_map>

class QPainter;

namespace kesto {

// Single-line texts that are drawn again and again (the rows' names, hosts,
// statuses): each is shaped and shortened once, then only drawn. A text
// that changes is simply another entry; the oldest go when there are many.
class TextCache {
  public:
    // `font` is one of a few fixed fonts, told apart by `fontId`.
    // Shortened with `elide` to the width of `rect` unless Qt::ElideNone;
    // placed by `flags` (left, right or centred; top or centred
    // vertically), as QPainter::drawText places one line.
    void draw(QPainter& painter, const QRectF& rect, int fontId, const QFont& font,
              const QString& text, int flags, Qt::TextElideMode elide = Qt::ElideNone);
    // The text as shown (shortened) in that place.
    QString shown(const QRectF& rect, int fontId, const QFont& font, const QString& text,
                  Qt::TextElideMode elide);

    size_t size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }

  private:
    struct Key {
        int fontId = 0;
        QString text;
        int width = 0;  // in 1/64 pixels; only when shortened
        int elide = 0;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        size_t operator()(const Key& key) const;
    };
    struct Entry {
        QString shown;
        QList<QGlyphRun> runs;  // from the line's top left
        double advance = 0;     // to the next text
        double width = 0;       // of what is drawn
        double height = 0;
        QRectF ink;  // from the line's top left
    };
    const Entry& entry(const QRectF& rect, int fontId, const QFont& font, const QString& text,
                       Qt::TextElideMode elide);

    std::unordered_map<Key, Entry, Hash> m_entries;
};

}  // namespace kesto
