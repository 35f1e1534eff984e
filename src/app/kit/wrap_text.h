#pragma once

#include <QString>
#include <QTextEdit>

namespace kesto {

// Selectable text that wraps between words, or anywhere in a path or link, and
// is as tall as its lines. With a line limit, a longer text is shortened in
// the middle to fit, and the whole text becomes the tooltip.
class WrapText : public QTextEdit {
    Q_OBJECT

  public:
    WrapText(const QString& text, const QFont& font, int maxLines, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return m_full; }
    void setColor(const QColor& color);
    // The text as shown (shortened or whole).
    QString shownText() const { return toPlainText(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void relayout();
    int linesAt(const QString& text, double width) const;

    QString m_full;
    int m_maxLines = 0;
    int m_laidOutWidth = -1;
};

}  // namespace kesto
