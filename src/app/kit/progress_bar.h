#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QRectF>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

class QPainter;

namespace kesto {

// A capsule bar: a fraction done, or, without one, a stripe that slides to
// and fro while work goes on that cannot be measured.
class ProgressBar : public QWidget {
    Q_OBJECT
  public:
    explicit ProgressBar(QWidget* parent = nullptr);
    void setValue(std::optional<double> value);
    std::optional<double> value() const { return m_value; }

    static void paint(QPainter& painter, const QRectF& rect, std::optional<double> value,
                      const QColor& tint, const QPalette& palette, double phase);
    // Where the stripe is after `ms` milliseconds: eased from 0 to 1 in one
    // second and back in the next.
    static double stripePhase(qint64 ms);

    QSize sizeHint() const override { return {120, 6}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void syncStripe();

    std::optional<double> m_value = 0.0;
    double m_shown = 0;  // the animated fraction drawn
    QColor m_tint;
    QVariantAnimation m_grow;
    QTimer m_stripe;
    QElapsedTimer m_clock;
};

}  // namespace kesto
