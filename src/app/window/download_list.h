#pragma once

#include <QStackedWidget>

#include "app/model/once_per_turn.h"

class QLabel;
class QPushButton;

namespace kesto {

class AppModel;
class CountCapsule;
class DownloadManager;
class VisibleList;
struct ModelParts;
class DownloadListView;
class EmptyState;

// The middle of the window: a header with the filter's title, the number of
// visible downloads and the clear button over the rows, or the empty state
// when nothing is visible. The header follows a new filter or search at once
// and the rows of a batch once per turn of the main executor. Main thread
// only.
class DownloadList : public QStackedWidget {
    Q_OBJECT
  public:
    explicit DownloadList(const ModelParts& parts, QWidget* parent = nullptr);

    DownloadListView& view() const { return *m_view; }
    EmptyState& emptyState() const { return *m_empty; }
    QString title() const;
    QString countText() const;
    bool clearShown() const;
    // Whether the list (not the empty state) is shown.
    bool listShown() const;

    // The clear button's rule, for the whole visible list.
    static bool clearButtonShown(const VisibleList& list, const DownloadManager& manager);

  private:
    void refresh();

    DownloadManager& m_manager;
    VisibleList& m_visible;
    QWidget* m_page;
    QLabel* m_title;
    CountCapsule* m_count;
    QPushButton* m_clear;
    DownloadListView* m_view;
    EmptyState* m_empty;
    OncePerTurn m_refreshSoon;
};

}  // namespace kesto
