#pragma once

#include <QWidget>

class QLabel;

namespace kesto {

class AppModel;

// Stands in for the whole list when nothing is visible, and offers the one
// action that fills it.
class EmptyState : public QWidget {
    Q_OBJECT
  public:
    explicit EmptyState(AppModel& model, QWidget* parent = nullptr);
    QString title() const;

  private:
    void refresh();

    AppModel& m_model;
    QLabel* m_title;
};

}  // namespace kesto
