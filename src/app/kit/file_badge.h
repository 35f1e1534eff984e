#pragma once

#include <QRectF>
#include <QString>
#include <QWidget>

#include "core/model/file_category.h"

class QPainter;

namespace kesto {

// The coloured tile that stands for a file's kind, with its extension.
class FileBadge : public QWidget {
    Q_OBJECT
  public:
    FileBadge(FileCategory category, QString ext, int side, QWidget* parent = nullptr);
    void set(FileCategory category, QString ext);

    // Draws the tile in the square `rect` (its side is the badge's size).
    static void paint(QPainter& painter, const QRectF& rect, FileCategory category,
                      const QString& ext);
    // Extensions longer than this are not printed (the symbol stays lifted).
    static constexpr int kMaxExt = 5;

    QSize sizeHint() const override { return {m_side, m_side}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // The tile drawn out, without the cache.
    static void draw(QPainter& painter, const QRectF& rect, FileCategory category,
                     const QString& ext);

    FileCategory m_category;
    QString m_ext;
    int m_side;
};

}  // namespace kesto
