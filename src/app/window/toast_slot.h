#pragma once

#include <QVariantAnimation>
#include <QWidget>

class QGraphicsOpacityEffect;

namespace kesto {

class Toasts;
class ToastBar;

// The place of the toast bar under the list. A toast comes up from the
// window's bottom edge while it fades in and leaves the same way; every
// change of the toast shown eases the slot's height out over 0.18 s, so
// the list above grows and shrinks smoothly instead of jumping.
class ToastSlot : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kDurationMs = 180;

    explicit ToastSlot(Toasts& toasts, QWidget* parent = nullptr);

    ToastBar& bar() const { return *m_bar; }
    bool animating() const { return m_change.state() == QAbstractAnimation::Running; }
    QVariantAnimation& animation() { return m_change; }
    // The height the slot settles at for the toast shown now (0 for none).
    int targetHeight();
    // How far the bar is in: 0 gone, 1 fully shown.
    double shown() const { return m_shown; }
    // Lands a running change at its end at once.
    void settle();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void toastChanged();
    void step(double progress);
    void placeBar();
    int barHeight();

    Toasts& m_toasts;
    ToastBar* m_bar;
    QGraphicsOpacityEffect* m_fade = nullptr;
    QVariantAnimation m_change;
    int m_fromHeight = 0;
    int m_toHeight = 0;
    double m_fromShown = 0;
    double m_toShown = 0;
    double m_shown = 0;
};

}  // namespace kesto
