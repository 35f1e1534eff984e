#pragma once

#include <QAbstractButton>
#include <QRectF>
#include <string>

class QPainter;

namespace kesto {

// A small square icon button (24 by 24) on a faint rounded plate.
class MiniTool : public QAbstractButton {
    Q_OBJECT
  public:
    MiniTool(std::string symbol, const QString& help, QWidget* parent = nullptr);
    static constexpr int kSide = 24;
    // `color` is the surrounding foreground colour the symbol takes.
    static void paint(QPainter& painter, const QRectF& rect, const std::string& symbol,
                      const QColor& color, const QPalette& palette, bool pressed);
    QSize sizeHint() const override { return {kSide, kSide}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::string m_symbol;
};

}  // namespace kesto
