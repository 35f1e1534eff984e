#pragma once

#include <QWidget>

#include "app/model/toast.h"

class QLabel;
class QPushButton;

namespace kesto {

class Toasts;

// The message after something the user did: the kind's symbol, the text, an
// optional action and a close button, over a translucent card.
class ToastBar : public QWidget {
    Q_OBJECT
  public:
    explicit ToastBar(Toasts& toasts, QWidget* parent = nullptr);
    static QColor kindColor(Toast::Kind kind);
    static const char* kindSymbol(Toast::Kind kind);
    // Lines an error may take; others take fewer.
    static int maxLines(Toast::Kind kind) { return kind == Toast::Kind::error ? 3 : 2; }

    QString shownText() const;
    QPushButton* closeButton() const { return m_close; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void refresh();
    // The text cut to its lines at the width the bar gives it.
    void fitText();
    int textWidth() const;

    Toasts& m_toasts;
    Toast m_toast;
    QLabel* m_icon;
    QLabel* m_text;
    QPushButton* m_action;
    QPushButton* m_close;
};

}  // namespace kesto
