#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QRectF>
#include <optional>
#include <string>

class QPainter;

namespace kesto {

// A round icon button (30 by 30): white on the tint's gradient, or in the
// text colour on a faint circle without a tint.
class RoundIcon : public QAbstractButton {
    Q_OBJECT
  public:
    RoundIcon(std::string symbol, const QString& help, std::optional<QColor> tint,
              QWidget* parent = nullptr);
    void set(std::string symbol, const QString& help, std::optional<QColor> tint);
    static constexpr int kSide = 30;
    static void paint(QPainter& painter, const QRectF& rect, const std::string& symbol,
                      const std::optional<QColor>& tint, const QPalette& palette, bool pressed);
    QSize sizeHint() const override { return {kSide, kSide}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // The button drawn out, without the cache.
    static void draw(QPainter& painter, const QRectF& rect, const std::string& symbol,
                     const std::optional<QColor>& tint, const QPalette& palette, bool pressed);

    std::string m_symbol;
    std::optional<QColor> m_tint;
};

}  // namespace kesto
