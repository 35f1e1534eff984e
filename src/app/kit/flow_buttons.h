#pragma once

#include <QLayout>
#include <QList>

namespace kesto {

// Lays its widgets out in one row, vertically centred, when the row fits the
// width it is given, and otherwise in one left-aligned column.
class FlowButtons : public QLayout {
  public:
    explicit FlowButtons(QWidget* parent = nullptr, int spacing = 8);
    ~FlowButtons() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(m_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

    // Whether the items go in a row at this width.
    bool fitsInRow(int width) const;

  private:
    int arrange(const QRect& rect, bool apply) const;
    QList<QLayoutItem*> visibleItems() const;

    QList<QLayoutItem*> m_items;
    int m_gap;
};

}  // namespace kesto
