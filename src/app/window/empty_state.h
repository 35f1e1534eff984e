#pragma once

#include <QWidget>

class QLabel;

namespace kesto {

class VisibleList;
class Intake;
struct ModelParts;

// Stands in for the whole list when nothing is visible, and offers the one
// action that fills it.
class EmptyState : public QWidget {
    Q_OBJECT
  public:
    explicit EmptyState(const ModelParts& parts, QWidget* parent = nullptr);
    QString title() const;

  private:
    void refresh();

    VisibleList& m_visible;
    Intake& m_intake;
    QLabel* m_title;
};

}  // namespace kesto
