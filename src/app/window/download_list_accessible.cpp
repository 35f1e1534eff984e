#include "app/window/download_list_accessible.h"

#include <QAccessible>
#include <QWindow>
#include <optional>

#include "app/model/interface_state.h"
#include "app/model/visible_list.h"
#include "app/window/download_list_model.h"
#include "app/window/download_list_view.h"
#include "core/model/localization.h"

namespace kesto {

namespace {

QString selectActionName() {
    return QString::fromStdString(L("Chọn mục này"));
}

// One row. It holds no copy of the download: everything is read from the
// view when asked, and the row is invalid once its download is not listed.
class RowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    RowAccessible(DownloadListView* view, const Uuid& id) : m_view(view), m_id(id) {}

    const Uuid& id() const { return m_id; }
    DownloadListView* view() const { return m_view.data(); }

    std::optional<int> row() const {
        if (!m_view) {
            return std::nullopt;
        }
        return m_view->visible().row(m_id);
    }

    bool isValid() const override { return row().has_value(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override {
        const auto at = row();
        if (!at || t != QAccessible::Name) {
            return {};
        }
        const DownloadListModel& list = m_view->listModel();
        return list.data(list.index(*at), Qt::AccessibleTextRole).toString();
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        const auto at = row();
        if (!at) {
            return {};
        }
        const QRect place = m_view->visualRect(m_view->listModel().index(*at));
        return QRect(m_view->viewport()->mapToGlobal(place.topLeft()), place.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State state;
        const auto at = row();
        if (!at) {
            state.invalid = true;
            return state;
        }
        state.selectable = true;
        state.focusable = true;
        // The selection is the list's cursor: the selected row is the one
        // the arrow keys move from.
        const bool selected = m_view->isSelected(m_id);
        state.selected = selected;
        state.focused = selected && m_view->hasFocus();
        const QRect place = m_view->visualRect(m_view->listModel().index(*at));
        state.offscreen = !place.intersects(m_view->viewport()->rect());
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) {
            return static_cast<QAccessibleActionInterface*>(this);
        }
        return nullptr;
    }

    // The action's name is already in the interface language.
    QStringList actionNames() const override { return {selectActionName()}; }
    QString localizedActionName(const QString& name) const override { return name; }
    QString localizedActionDescription(const QString& name) const override { return name; }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    // Selects without touching the hovered row or the keyboard focus.
    void doAction(const QString& name) override {
        if (name == selectActionName() && isValid()) {
            m_view->ui().setSelection(m_id);
        }
    }

  private:
    QPointer<DownloadListView> m_view;
    Uuid m_id;
};

QAccessibleInterface* makeListInterface(const QString& className, QObject* object) {
    if (object && object->isWidgetType() &&
        className == QLatin1String(DownloadListView::staticMetaObject.className())) {
        return new DownloadListAccessible(static_cast<DownloadListView*>(object));
    }
    return nullptr;
}

}  // namespace

DownloadListAccessible::DownloadListAccessible(DownloadListView* view)
    : QAccessibleWidget(view, QAccessible::List) {}

DownloadListAccessible::~DownloadListAccessible() {
    for (const auto& [id, registered] : m_rows) {
        QAccessible::deleteAccessibleInterface(registered);
    }
}

void DownloadListAccessible::install() {
    QAccessible::installFactory(makeListInterface);
}

DownloadListView* DownloadListAccessible::view() const {
    return static_cast<DownloadListView*>(widget());
}

int DownloadListAccessible::childCount() const {
    return view()->listModel().rowCount();
}

QAccessibleInterface* DownloadListAccessible::child(int index) const {
    const DownloadItem* item = view()->listModel().item(index);
    return item ? rowFor(item->id) : nullptr;
}

int DownloadListAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const auto* row = dynamic_cast<const RowAccessible*>(child);
    if (!row || row->view() != view()) {
        return -1;
    }
    return row->row().value_or(-1);
}

QAccessibleInterface* DownloadListAccessible::childAt(int x, int y) const {
    const QPoint inside = view()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = view()->indexAt(inside);
    return index.isValid() ? child(index.row()) : nullptr;
}

QAccessibleInterface* DownloadListAccessible::focusChild() const {
    const auto& selection = view()->ui().selection();
    if (!view()->hasFocus() || !selection || !view()->visible().row(*selection)) {
        return nullptr;
    }
    return rowFor(*selection);
}

QAccessibleInterface* DownloadListAccessible::rowFor(const Uuid& id) const {
    if (const auto known = m_rows.find(id); known != m_rows.end()) {
        if (QAccessibleInterface* existing = QAccessible::accessibleInterface(known->second)) {
            return existing;
        }
        m_rows.erase(known);
    }
    prune();
    auto* made = new RowAccessible(view(), id);
    m_rows.emplace(id, QAccessible::registerAccessibleInterface(made));
    return made;
}

void DownloadListAccessible::prune() const {
    // A reader walking a long list asks for every row; rows of downloads
    // that were removed or filtered out are let go in batches.
    const size_t limit = 2 * static_cast<size_t>(childCount()) + 256;
    if (m_rows.size() < limit) {
        return;
    }
    const VisibleList& list = view()->visible();
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (list.row(it->first)) {
            ++it;
        } else {
            QAccessible::deleteAccessibleInterface(it->second);
            it = m_rows.erase(it);
        }
    }
}

}  // namespace kesto
