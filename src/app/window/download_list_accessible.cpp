/*
 * Presents the download list to assistive technology as a tree of three levels: the list, its
 * rows, and each row's buttons. Rows and buttons are not QObjects, so they are made when first
 * asked for, registered with Qt, and found again by the identifier Qt gave them; the list deletes
 * its rows and a row deletes its buttons. Neither level stores positions or texts: a row looks its
 * download up in the visible list at each question, and a button goes through its row's current
 * layout. An interface a reader still holds therefore turns invalid, rather than stale, when its
 * row goes away.
 */
#include "app/window/download_list_accessible.h"

#include <QAccessible>
#include <QWindow>
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "app/model/interface_state.h"
#include "app/model/visible_list.h"
#include "app/window/download_list_model.h"
#include "app/window/download_list_view.h"
#include "app/window/item_actions.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {

namespace {

// Both the name offered and the name compared in doAction() come from here, so the two agree in
// any language.
QString selectActionName() {
    return QString::fromStdString(L("Chọn mục này"));
}

// A button holds its row and a row makes its buttons, so the button's methods that call into the
// row are defined after both classes.
class RowAccessible;

// One of a row's buttons: its main button (pause, resume, retry, open, new
// link) or one of the tools shown while the row is hovered or selected. It is
// named by its tooltip and pressed as a click on it would be, shown or not.
class ButtonAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    // No tool: the row's main button.
    ButtonAccessible(RowAccessible* row, std::optional<DownloadRow::Tool> tool)
        : m_row(row), m_tool(tool) {}

    const std::optional<DownloadRow::Tool>& tool() const { return m_tool; }
    // The row's layout while this button is in it.
    std::optional<RowLayout> layout() const;

    // Worked out anew each time: a button whose tool drops out of the layout is invalid, and valid
    // again once the tool is back.
    bool isValid() const override { return layout().has_value(); }
    // There is no object behind a button, so Qt can find it only through its registered
    // identifier.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override {
        const auto shown = layout();
        // A button has one text for both name and description; other kinds of text, and a button
        // out of the layout, give an empty string.
        if (!shown || (t != QAccessible::Name && t != QAccessible::Description)) {
            return {};
        }
        return QString::fromStdString(m_tool ? DownloadRow::toolHelp(*m_tool)
                                             : DownloadRow::actionHelp(shown->actionKind));
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.invalid = !isValid();
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) {
            // The action interface is the second base, at another address than the first. The cast
            // moves the pointer there before it becomes void*; a plain this would point at the
            // wrong base.
            return static_cast<QAccessibleActionInterface*>(this);
        }
        return nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    void doAction(const QString& name) override;

  private:
    // Not owned. The row deletes its buttons in its own destructor, so the pointer holds for the
    // button's whole life.
    RowAccessible* m_row;
    std::optional<DownloadRow::Tool> m_tool;
};

// One row. It holds no copy of the download: everything is read from the
// view when asked, and the row is invalid once its download is not listed.
class RowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    RowAccessible(DownloadListView* view, const Uuid& id) : m_view(view), m_id(id) {}
    ~RowAccessible() override {
        // Registered interfaces belong to Qt's cache, so they are deleted through their
        // identifiers and not with delete.
        for (const auto& [slot, registered] : m_buttons) {
            QAccessible::deleteAccessibleInterface(registered);
        }
    }

    const Uuid& id() const { return m_id; }
    DownloadListView* view() const { return m_view.data(); }

    // The row's present position, from which validity, layout, text, place and state all start.
    // None when the view is gone or the download is not in the visible list, so a caller that gets
    // a number may use m_view without another check.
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
    // The row's layout as painted now.
    std::optional<RowLayout> layout() const {
        const auto at = row();
        return at ? m_view->layoutAt(m_view->listModel().index(*at)) : std::nullopt;
    }
    // The buttons in the order they stand: the tools, then the main button.
    std::vector<std::optional<DownloadRow::Tool>> buttons() const {
        std::vector<std::optional<DownloadRow::Tool>> out;
        if (const auto shown = layout()) {
            for (const RowLayout::ToolPlace& place : shown->tools) {
                out.emplace_back(place.tool);
            }
            // With two tools shown there are three entries: children 0 and 1 are the tools and
            // child 2 is the main button. Without a layout the result is empty and the row has no
            // children.
            out.emplace_back(std::nullopt);
        }
        return out;
    }
    QAccessibleInterface* child(int index) const override {
        const auto all = buttons();
        // The layout may have changed since the reader asked for the count, so an index that was
        // good then can be out of range now.
        if (index < 0 || index >= static_cast<int>(all.size())) {
            return nullptr;
        }
        return buttonFor(all[static_cast<size_t>(index)]);
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < childCount(); ++i) {
            QAccessibleInterface* button = child(i);
            // The point and the button's rectangle are both in screen coordinates.
            if (button && button->rect().contains(x, y)) {
                return button;
            }
        }
        return nullptr;
    }
    int childCount() const override { return static_cast<int>(buttons().size()); }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* button = dynamic_cast<const ButtonAccessible*>(child);
        if (!button) {
            return -1;
        }
        const auto all = buttons();
        // Buttons are matched by tool, with none standing for the main button. The same tool
        // stands in other rows too, so the parent is compared as well; otherwise another row's
        // button would be given a place in this one.
        const auto found = std::find(all.begin(), all.end(), button->tool());
        return found == all.end() || button->parent() != this
                   ? -1
                   : static_cast<int>(found - all.begin());
    }

    // Named by its file; the state, progress and host follow as the
    // description, read from the row as it stands.
    QString text(QAccessible::Text t) const override {
        const auto at = row();
        if (!at || (t != QAccessible::Name && t != QAccessible::Description)) {
            return {};
        }
        const DownloadListModel& list = m_view->listModel();
        return list
            .data(list.index(*at),
                  t == QAccessible::Name ? Qt::AccessibleTextRole : Qt::AccessibleDescriptionRole)
            .toString();
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        const auto at = row();
        if (!at) {
            return {};
        }
        // The view gives the place in its viewport's coordinates, so it is the viewport, not the
        // view, that maps it to the screen.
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
        // Agrees with the list's focusChild(): the selected row has the focus only while the view
        // holds the keyboard.
        state.focused = selected && m_view->hasFocus();
        const QRect place = m_view->visualRect(m_view->listModel().index(*at));
        // A row that shows even in part counts as on screen.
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
        // An unknown name is ignored. The validity check also guards the use of m_view below, and
        // keeps a download that is no longer listed from being selected.
        if (name == selectActionName() && isValid()) {
            m_view->ui().setSelection(m_id);
        }
    }

  private:
    // One interface per button for as long as the row lives, so that a
    // reader finds the same button again.
    QAccessibleInterface* buttonFor(const std::optional<DownloadRow::Tool>& tool) const {
        // A tool is kept under its enum value and the main button under -1.
        const int slot = tool ? static_cast<int>(*tool) : -1;
        if (const auto known = m_buttons.find(slot); known != m_buttons.end()) {
            return QAccessible::accessibleInterface(known->second);
        }
        // Qt asks for children through const methods, while the button keeps a plain pointer to
        // its row; hence the cast, and the mutable map.
        auto* made = new ButtonAccessible(const_cast<RowAccessible*>(this), tool);
        m_buttons.emplace(slot, QAccessible::registerAccessibleInterface(made));
        return made;
    }

    // Becomes null when the view is destroyed, so a row still held by a reader answers as invalid.
    QPointer<DownloadListView> m_view;
    Uuid m_id;
    mutable std::unordered_map<int, QAccessible::Id> m_buttons;
};

std::optional<RowLayout> ButtonAccessible::layout() const {
    auto shown = m_row->layout();
    if (!shown) {
        return std::nullopt;
    }
    // The main button is in every layout; a tool's button needs a place for that very tool.
    if (m_tool &&
        std::none_of(shown->tools.begin(), shown->tools.end(),
                     [this](const RowLayout::ToolPlace& place) { return place.tool == *m_tool; })) {
        return std::nullopt;
    }
    return shown;
}

QWindow* ButtonAccessible::window() const {
    return m_row->window();
}

QAccessibleInterface* ButtonAccessible::parent() const {
    return m_row;
}

QRect ButtonAccessible::rect() const {
    const auto shown = layout();
    DownloadListView* view = m_row->view();
    if (!shown || !view) {
        return {};
    }
    // Starts from the main button's place and gives way to the tool's when this button has one.
    QRectF place = shown->action;
    for (const RowLayout::ToolPlace& tool : shown->tools) {
        if (m_tool && tool.tool == *m_tool) {
            place = tool.rect;
        }
    }
    // Rounds outwards to whole pixels, so that the button is covered in full: from 10.4 to 30.6
    // becomes 10 to 31, a width of 21.
    const QRect inside = place.toAlignedRect();
    return QRect(view->viewport()->mapToGlobal(inside.topLeft()), inside.size());
}

void ButtonAccessible::doAction(const QString& name) {
    const auto shown = layout();
    DownloadListView* view = m_row->view();
    // The layout is read once, before anything runs, so the main button does what that layout
    // shows even if the action changes the row.
    if (name != pressAction() || !shown || !view) {
        return;
    }
    const DownloadItem* item = view->parts().manager.find(m_row->id());
    if (!item) {
        return;
    }
    // A copy: the action may remove the download from the list.
    const DownloadItem target = *item;
    if (m_tool) {
        ItemActions::run(view->parts(), target, *m_tool);
    } else {
        ItemActions::run(view->parts(), target, shown->actionKind);
    }
}

QAccessibleInterface* makeListInterface(const QString& className, QObject* object) {
    // The class name is what makes the cast below valid. For other objects the null leaves the
    // choice to other factories.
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
    // Each row deleted here deletes its own buttons in turn.
    for (const auto& [id, registered] : m_rows) {
        QAccessible::deleteAccessibleInterface(registered);
    }
}

void DownloadListAccessible::install() {
    // An interface Qt has already made for a list stays in its cache, so this has to come before
    // the first query for one.
    QAccessible::installFactory(makeListInterface);
}

DownloadListView* DownloadListAccessible::view() const {
    return static_cast<DownloadListView*>(widget());
}

// Rows take the place of the child widgets the base class would count. child(), indexOfChild() and
// childAt() number them the same way, by model row.
int DownloadListAccessible::childCount() const {
    return view()->listModel().rowCount();
}

QAccessibleInterface* DownloadListAccessible::child(int index) const {
    const DownloadItem* item = view()->listModel().item(index);
    return item ? rowFor(item->id) : nullptr;
}

int DownloadListAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const auto* row = dynamic_cast<const RowAccessible*>(child);
    // A row of another download list is refused; a row of this one that is no longer visible gives
    // -1 as well, through value_or.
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
    // The selection can outlast its row, for instance under a filter that hides it, so it is
    // looked up in the visible list before it is reported.
    if (!view()->hasFocus() || !selection || !view()->visible().row(*selection)) {
        return nullptr;
    }
    return rowFor(*selection);
}

QAccessibleInterface* DownloadListAccessible::rowFor(const Uuid& id) const {
    if (const auto known = m_rows.find(id); known != m_rows.end()) {
        // Qt may no longer have an interface under the kept identifier; the entry is then dropped
        // and the row made anew.
        if (QAccessibleInterface* existing = QAccessible::accessibleInterface(known->second)) {
            return existing;
        }
        m_rows.erase(known);
    }
    // Runs before the new row is added, so the sweep deals only with rows made earlier.
    prune();
    auto* made = new RowAccessible(view(), id);
    m_rows.emplace(id, QAccessible::registerAccessibleInterface(made));
    return made;
}

void DownloadListAccessible::prune() const {
    // A reader walking a long list asks for every row; rows of downloads
    // that were removed or filtered out are let go in batches.
    const size_t limit = 2 * static_cast<size_t>(childCount()) + 256;
    // With 100 visible rows the limit is 456. At that size at most 100 kept rows can still be
    // visible, so a sweep frees at least 356 and its cost is spread over many calls.
    if (m_rows.size() < limit) {
        return;
    }
    const VisibleList& list = view()->visible();
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (list.row(it->first)) {
            ++it;
        } else {
            // Deleted while the iterator still holds the identifier; erase() then gives the next
            // entry to go on from.
            QAccessible::deleteAccessibleInterface(it->second);
            it = m_rows.erase(it);
        }
    }
}

}  // namespace kesto
