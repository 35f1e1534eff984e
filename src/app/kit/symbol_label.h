#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QWidget>
#include <string>

namespace kesto {

// A symbol beside a text that wraps onto as many lines as it needs, the
// symbol level with the first line; both in one colour.
class SymbolLabel : public QWidget {
    Q_OBJECT

  public:
    SymbolLabel(std::string symbol, const QString& text, const QColor& color, const QFont& font,
                QWidget* parent = nullptr);
    void setContent(std::string symbol, const QString& text, const QColor& color);
    QString text() const { return m_text->text(); }

  private:
    QLabel* m_icon = nullptr;
    QLabel* m_text = nullptr;
};

}  // namespace kesto
