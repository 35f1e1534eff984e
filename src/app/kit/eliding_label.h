#pragma once

#include <QLabel>
#include <QString>

namespace kesto {

// One line of text shortened to the width it is given, in the middle or at
// the start, with the whole text as its tooltip when shortened.
class ElidingLabel : public QLabel {
    Q_OBJECT

  public:
    explicit ElidingLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return m_full; }
    // A tooltip shown whether or not the text is shortened.
    void setHelp(const QString& help);

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void elide();

    Qt::TextElideMode m_mode;
    QString m_full;
    QString m_help;
};

}  // namespace kesto
