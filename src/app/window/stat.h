#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>

namespace kesto {

// One figure of the dashboard in a faint capsule: a coloured symbol and a
// text that is never cut.
class Stat : public QWidget {
    Q_OBJECT

  public:
    Stat(std::string icon, QColor color, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return m_text; }

    // The height of every figure, whatever its text.
    static int heightHint();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::string m_icon;
    QColor m_color;
    QString m_text;
    // Measured once per text: the header places its figures on every change.
    mutable std::optional<QSize> m_size;
};

}  // namespace kesto
