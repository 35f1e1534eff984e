#pragma once

#include <QLabel>
#include <QVariantAnimation>

namespace kesto {

// A label whose changed characters roll to their new value, as a counter's
// digits do: the new ones come up from below while the old ones leave
// upwards when the value grows, and the other way round when it shrinks.
// Characters that stay in place stay still. Only a change asked to roll
// moves; the text itself (and so what screen readers read) is the new one
// at once.
class RollingLabel : public QLabel {
    Q_OBJECT
  public:
    static constexpr int kDurationMs = 350;

    explicit RollingLabel(QWidget* parent = nullptr);

    // Shows `text`; from the text shown now with a roll when `roll` is set.
    void showText(const QString& text, bool roll, bool upward);
    bool rolling() const { return m_roll.state() == QAbstractAnimation::Running; }
    // The text the roll leaves (empty when still).
    const QString& leaving() const { return m_from; }
    bool upward() const { return m_upward; }
    QVariantAnimation& animation() { return m_roll; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QVariantAnimation m_roll;
    QString m_from;
    bool m_upward = true;
};

}  // namespace kesto
