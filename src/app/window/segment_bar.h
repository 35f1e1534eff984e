#pragma once

#include <QColor>
#include <QPalette>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "core/model/download_item.h"
#include "core/model/segment.h"

class QPainter;
class QRectF;

namespace kesto {

// How far each connection of a multi-connection download has come: the file
// spans the width, each range starts where its first byte lies and is filled
// as far as it has been received. The row delegate paints it with the static
// functions; the detail panel uses the widget.
class SegmentBar : public QWidget {
    Q_OBJECT

  public:
    explicit SegmentBar(QWidget* parent = nullptr);

    // `total` is a known size of at least 1; the bar draws nothing else.
    void setSegments(std::vector<Segment> segments, int64_t total, QColor tint);
    const std::vector<Segment>& segments() const { return m_segments; }

    static void paint(QPainter& painter, const QRectF& rect, const std::vector<Segment>& segments,
                      int64_t total, const QColor& tint, const QPalette& palette = QPalette());
    // The item's ranges over its size; only the background when the size is
    // unknown.
    static void paint(QPainter& painter, const QRectF& rect, const DownloadItem& item,
                      const QColor& tint, const QPalette& palette = QPalette());

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<Segment> m_segments;
    int64_t m_total = 1;
    QColor m_tint;
};

}  // namespace kesto
