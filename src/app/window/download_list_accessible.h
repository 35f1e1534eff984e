#pragma once

#include <QAccessibleWidget>
#include <QPointer>
#include <unordered_map>

#include "core/support/uuid.h"

namespace kesto {

class DownloadListView;

// The download list as assistive technology meets it: a list with one item
// per visible row, named by its file and described by its state, progress
// and host, carrying the selected state when it is the model's selection and
// offering the action "Chọn mục này", which selects it. Rows are followed
// by their download's identifier, so a row's interface stays the same while
// other rows come and go.
//
// Main thread only, like the view; the interfaces are created on demand by
// Qt's accessibility cache and die with the view.
class DownloadListAccessible : public QAccessibleWidget {
  public:
    explicit DownloadListAccessible(DownloadListView* view);
    ~DownloadListAccessible() override;

    // Has every download list answer with this interface (idempotent).
    static void install();

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;

  private:
    DownloadListView* view() const;
    QAccessibleInterface* rowFor(const Uuid& id) const;
    // Lets go of the rows whose downloads left the visible list, once enough
    // of them have gathered.
    void prune() const;

    mutable std::unordered_map<Uuid, QAccessible::Id> m_rows;
};

}  // namespace kesto
