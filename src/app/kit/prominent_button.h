#pragma once

#include <QColor>
#include <QPushButton>
#include <string>

namespace kesto {

// A filled push button in a tint with white text (and an optional symbol):
// the one prominent action of a place.
class ProminentButton : public QPushButton {
    Q_OBJECT
  public:
    enum class Size { small, regular, large };
    ProminentButton(const QString& text, std::string symbol, QColor tint, Size size,
                    QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    QFont buttonFont() const;
    int height() const;

    std::string m_symbol;
    QColor m_tint;
    Size m_size;
    bool m_hover = false;
};

}  // namespace kesto
