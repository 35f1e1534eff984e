/*
 * Builds the list of filters and tools with a disk card below it, and keeps it in step with the
 * download list and the settings. What a row stands for travels in its item data, which the
 * delegate draws from and the handlers turn back into a filter or tool. Choosing a filter goes to
 * the visible list, whose change signal comes back to set the highlight; clicking a tool runs it.
 * New counts and settings lead to a refresh, which updates badges, hides empty categories and
 * selects the current filter again. A flag shared by the handlers keeps the sidebar's own
 * selection changes from being taken for the user's.
 */
#include "app/window/sidebar.h"

#include "app/window/window_requests.h"

#include "app/window/disk_card.h"

#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <cstdio>
#include <string>

#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/model/app_model.h"
#include "app/model/intake.h"
#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "app/model/visible_list.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {
namespace {

// KindRole tells which of the others a row carries: filter rows have FilterRole, CategoryRole and
// CountRole, tool rows have ToolRole. A role that was never set reads as 0 through toInt(), which
// is also a valid enum value, so check the kind before reading the rest.
enum Role {
    KindRole = Qt::UserRole + 1,
    FilterRole,
    CategoryRole,
    ToolRole,
    CountRole,
    SymbolRole
};
enum RowKind { headerRow, filterRow, toolRow };

// Filters travel in the rows' data as their kind and category.
SidebarItem filterOf(const QListWidgetItem& row) {
    const auto kind = static_cast<SidebarItem::Kind>(row.data(FilterRole).toInt());
    switch (kind) {
        case SidebarItem::Kind::all:
            return SidebarItem::all();
        case SidebarItem::Kind::active:
            return SidebarItem::active();
        case SidebarItem::Kind::done:
            return SidebarItem::done();
        case SidebarItem::Kind::problems:
            return SidebarItem::problems();
        case SidebarItem::Kind::category:
            break;
    }
    // Only the category kind gets here, so CategoryRole counts for nothing in the four fixed
    // filters.
    return SidebarItem::of(static_cast<FileCategory::Value>(row.data(CategoryRole).toInt()));
}

// Draws all three kinds of row from their data roles alone. Row heights depend on the kind and
// never on the count, which is what lets SidebarList skip the layout when a badge changes.
class SidebarDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool header = index.data(KindRole).toInt() == headerRow;
        return {option.rect.width(), header ? 24 : 25};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QPainter& p = *painter;
        const QPalette& palette = option.palette;
        const QRectF r = QRectF(option.rect).adjusted(8, 1, -8, -1);
        const int kind = index.data(KindRole).toInt();
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        if (kind == headerRow) {
            p.setFont(Theme::font(11, QFont::Bold));
            p.setPen(Theme::secondary(palette));
            // The top inset of 6 moves the heading down, nearer to the rows it introduces than to
            // those above.
            p.drawText(r.adjusted(6, 6, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                       index.data(Qt::DisplayRole).toString());
            p.restore();
            return;
        }
        const bool selected = option.state & QStyle::State_Selected;
        const bool hover = option.state & QStyle::State_MouseOver;
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::withAlpha(Theme::violet(), 0.22));
            p.drawRoundedRect(r, 6, 6);
        } else if (hover) {
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::ink(palette, 0.05));
            p.drawRoundedRect(r, 6, 6);
        }
        const int count = index.data(CountRole).toInt();
        // The problems filter turns red only while it has something to show; at zero it looks like
        // any other filter.
        const bool alarm =
            kind == filterRow &&
            index.data(FilterRole).toInt() == static_cast<int>(SidebarItem::Kind::problems) &&
            count > 0;
        const QColor ink = alarm ? Theme::bad() : Theme::primary(palette);
        const QColor iconInk =
            alarm ? Theme::bad() : (selected ? Theme::violet() : Theme::violet());
        Symbols::paint(p, QRectF(r.left() + 6, r.top(), 18, r.height()),
                       index.data(SymbolRole).toString().toStdString(), 15, iconInk);
        // The right limit of the label. A badge moves it to 6 left of itself, so a long label is
        // elided before the badge instead of running under it.
        double right = r.right() - 6;
        if (kind == filterRow && count > 0) {
            p.setFont(Theme::font(11, QFont::DemiBold));
            const QString text = QString::number(count);
            // Text plus 12 of padding, but at least 20: a digit 7 wide would give 19 and gets 20,
            // while a text 21 wide gets 33. The badge grows to the left, as its right edge is
            // fixed.
            const double w = std::max(20.0, p.fontMetrics().horizontalAdvance(text) + 12.0);
            const QRectF badge(right - w, r.center().y() - 9, w, 18);
            p.setPen(Qt::NoPen);
            p.setBrush(alarm ? Theme::withAlpha(Theme::bad(), 0.18) : Theme::ink(palette, 0.08));
            p.drawRoundedRect(badge, 9, 9);
            p.setPen(alarm ? Theme::bad() : Theme::secondary(palette));
            p.drawText(badge, Qt::AlignCenter, text);
            right = badge.left() - 6;
        }
        p.setFont(Theme::body());
        p.setPen(ink);
        const QRectF textRect(r.left() + 32, r.top(), right - r.left() - 32, r.height());
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                   p.fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(),
                                              Qt::ElideRight, static_cast<int>(textRect.width())));
        p.restore();
    }
};

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A filter's row. A screen reader hears its label and, as the badge shows
// it, its count when there is one: read from the count itself, so that a new
// count changes the row once.
class FilterRow : public QListWidgetItem {
  public:
    FilterRow(const QString& label, QListWidget* list) : QListWidgetItem(label, list) {}

    QVariant data(int role) const override {
        if (role != Qt::AccessibleTextRole) {
            return QListWidgetItem::data(role);
        }
        // Read through the base class; a count not yet stored gives 0 and so the bare label.
        const int count = QListWidgetItem::data(CountRole).toInt();
        if (count == 0) {
            return text();
        }
        return text() + QStringLiteral(", ") + q(L("%@ tệp", std::to_string(count)));
    }
};

// The list of filters and tools. A new count changes a badge, never a row's
// size: it repaints that row alone, where a list view lays out and repaints
// all its rows on any change of data, once a frame while a batch comes in.
class SidebarList : public QListWidget {
  public:
    using QListWidget::QListWidget;

  protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles) override {
        // Only a change of exactly this one role takes the short way. A new text or tooltip
        // reports other roles and still gets the full layout.
        if (roles == QList<int>{CountRole}) {
            // Naming QAbstractItemView steps over QListView's own handler, which is where the
            // layout would be scheduled.
            QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
            return;
        }
        QListWidget::dataChanged(topLeft, bottomRight, roles);
    }
};

}  // namespace

std::string Sidebar::scheduleLabel(bool on, int64_t startMinutes) {
    if (!on) {
        return L("Hẹn giờ tải");
    }
    // Minutes since midnight become hours and minutes: 1350 gives 22 and 30, shown as 22:30.
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d", static_cast<int>(startMinutes / 60),
                  static_cast<int>(startMinutes % 60));
    return L("Hẹn giờ · %@", std::string(time));
}

std::string Sidebar::scheduleHelp(bool on) {
    return on ? L("Hẹn giờ tải: đang bật") : L("Hẹn giờ tải: đang tắt");
}

Sidebar::Sidebar(const ModelParts& parts, WindowRequests* requests, QWidget* parent)
    : QWidget(parent),
      m_model(parts.model),
      m_manager(parts.manager),
      m_visible(parts.list),
      m_ui(parts.ui),
      m_intake(parts.intake),
      m_requests(requests),
      m_list(new SidebarList(this)),
      m_bottom(new QWidget(this)),
      m_refreshSoon(
          parts.executor, [this] { refresh(); }, OncePerTurn::frame()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The stretch of 1 gives the list all spare height; the bottom part keeps the height it asks
    // for.
    column->addWidget(m_list, 1);
    column->addWidget(m_bottom);
    auto* bottomLayout = new QVBoxLayout(m_bottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    bottomLayout->addWidget(new DiskCard(parts, m_bottom));

    // A view does not own its delegate, so the list is made its parent to have it deleted along
    // with the list.
    m_list->setItemDelegate(new SidebarDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setMouseTracking(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setAttribute(Qt::WA_MacShowFocusRect, false);
    m_list->setBackgroundRole(QPalette::Window);
    m_list->viewport()->setBackgroundRole(QPalette::Window);
    m_list->setAutoFillBackground(false);
    m_list->setAccessibleName(q(L("Thanh bên")));

    addHeader(L("Danh sách"));
    addFilter(SidebarItem::all(), L("Tất cả"));
    addFilter(SidebarItem::active(), L("Đang tải"));
    addFilter(SidebarItem::done(), L("Đã xong"));
    addFilter(SidebarItem::problems(), L("Cần xử lý"));
    addHeader(L("Công cụ"));
    addTool(Tool::schedule, L("Hẹn giờ tải"), "calendar.badge.clock");
    addTool(Tool::paste, L("Dán link và tải"), "doc.on.clipboard");
    addTool(Tool::batch, L("Tải hàng loạt theo mẫu"), "square.stack.3d.down.right");
    addTool(Tool::grabber, L("Dò cả website"), "point.3.connected.trianglepath.dotted");
    addTool(Tool::dropPanel, L("Ô thả link nổi"), "circle.circle");
    addHeader(L("Loại tệp"));
    // Every category gets its row here once, in the order of allCases(). Rows are never added or
    // removed later, only hidden and shown by refresh().
    for (FileCategory category : FileCategory::allCases()) {
        addFilter(SidebarItem::of(category), category.folderName());
    }

    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] {
        // selectCurrent() changes the selection itself; without this check its changes would be
        // sent back to the visible list as a choice.
        if (m_syncing) {
            return;
        }
        const auto chosen = m_list->selectedItems();
        if (!chosen.isEmpty() && chosen.front()->data(KindRole).toInt() == filterRow) {
            m_visible.setSidebar(filterOf(*chosen.front()));
        } else {
            // A press on a tool or a heading takes the list's selection away
            // from the filter's row; the highlight stays with the filter.
            selectCurrent();
        }
    });
    // Tool rows cannot be selected, so a click is the only sign that one was chosen. Clicks on
    // filters are ignored here, as the selection handler has dealt with them.
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* row) {
        if (row->data(KindRole).toInt() == toolRow) {
            run(static_cast<Tool>(row->data(ToolRole).toInt()));
        }
    });
    connect(&parts.list, &VisibleList::countsChanged, this, [this] { m_refreshSoon.request(); });
    connect(&parts.list, &VisibleList::sidebarChanged, this, [this] { selectCurrent(); });
    // Of the manager's fields only the settings matter here, for the schedule row's text. They run
    // the refresh at once, while counts merely request one.
    connect(&parts.model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        if (field == DownloadManager::Field::settings) {
            m_refreshSoon.runNow();
        }
    });
    // Needs all rows in place: it stores the first counts and hides the empty categories before
    // the sidebar is first shown.
    refresh();
    selectCurrent();
}

QListWidgetItem* Sidebar::addHeader(const std::string& text) {
    auto* row = new QListWidgetItem(q(text), m_list);
    row->setData(KindRole, headerRow);
    // Enabled without being selectable: the heading is not drawn as disabled, yet can never become
    // the chosen filter.
    row->setFlags(Qt::ItemIsEnabled);
    return row;
}

// Leaves CountRole unset. The first refresh() finds an empty value, which differs even from a
// count of 0, and so stores a figure in every filter row.
QListWidgetItem* Sidebar::addFilter(const SidebarItem& item, const std::string& text) {
    auto* row = new FilterRow(q(text), m_list);
    row->setData(KindRole, filterRow);
    row->setData(FilterRole, static_cast<int>(item.kind()));
    row->setData(CategoryRole, static_cast<int>(static_cast<FileCategory::Value>(item.category())));
    row->setData(SymbolRole, q(item.icon()));
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return row;
}

QListWidgetItem* Sidebar::addTool(Tool tool, const std::string& text, const char* symbol) {
    auto* row = new QListWidgetItem(q(text), m_list);
    row->setData(KindRole, toolRow);
    row->setData(ToolRole, static_cast<int>(tool));
    row->setData(SymbolRole, QString::fromLatin1(symbol));
    // Pressing a tool leaves the chosen filter selected.
    row->setFlags(Qt::ItemIsEnabled);
    return row;
}

// Finds the visible row of a filter by rebuilding each row's filter and comparing. A hidden row
// does not count as found, so a category without downloads gives null and callers must check for
// it.
QListWidgetItem* Sidebar::rowOf(const SidebarItem& item) const {
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* row = m_list->item(i);
        if (row->data(KindRole).toInt() == filterRow && filterOf(*row) == item &&
            !row->isHidden()) {
            return row;
        }
    }
    return nullptr;
}

QListWidgetItem* Sidebar::rowOf(Tool tool) const {
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* row = m_list->item(i);
        if (row->data(KindRole).toInt() == toolRow &&
            row->data(ToolRole).toInt() == static_cast<int>(tool)) {
            return row;
        }
    }
    return nullptr;
}

// Hands the chosen tool to the part that carries it out; nothing is kept here, and the row's look
// does not change.
void Sidebar::run(Tool tool) {
    switch (tool) {
        case Tool::schedule:
            m_model.openSchedule();
            break;
        case Tool::paste:
            m_intake.addFromClipboard();
            break;
        case Tool::batch:
            m_ui.setAddSheet(InterfaceState::AddRequest{Uuid::make(), "https://", false});
            break;
        case Tool::grabber:
            m_ui.setShowGrabber(true);
            break;
        case Tool::dropPanel:
            // The requests object is optional; without one the click does nothing.
            if (m_requests) {
                m_requests->toggleDropPanel();
            }
            break;
    }
}

void Sidebar::refresh() {
    // Counts change with states, often while no badge does: a row is touched
    // only when its own figure or presence changes (hiding a row, even one
    // already hidden, lays out and repaints the whole list).
    const VisibleList::Counts& counts = m_visible.counts();
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* row = m_list->item(i);
        if (row->data(KindRole).toInt() != filterRow) {
            continue;
        }
        const SidebarItem filter = filterOf(*row);
        const int count = counts.of(filter);
        // Comparing as QVariant tells a count that was never stored from a stored 0, which toInt()
        // would not.
        if (row->data(CountRole) != QVariant(count)) {
            row->setData(CountRole, count);
        }
        // A kind without downloads has no row at all.
        if (filter.kind() == SidebarItem::Kind::category && row->isHidden() != (count == 0)) {
            row->setHidden(count == 0);
        }
    }
    const KestoSettings& settings = m_manager.settings();
    // The label carries the start time while the schedule is on, so text, tooltip and spoken state
    // are all renewed together from the same settings.
    if (QListWidgetItem* schedule = rowOf(Tool::schedule)) {
        schedule->setText(q(scheduleLabel(settings.scheduleOn, settings.scheduleStart)));
        schedule->setToolTip(q(scheduleHelp(settings.scheduleOn)));
        schedule->setData(Qt::AccessibleDescriptionRole,
                          q(settings.scheduleOn ? L("Đang bật") : L("Đang tắt")));
    }
    // The loop may have hidden the selected row or brought back the row of the chosen filter, so
    // the highlight is worked out again once all rows are settled.
    selectCurrent();
}

// Makes the highlight follow the visible list's filter, never the other way round. The list emits
// its selection signal during these calls, so the flag must be up before the first change and down
// only after the last.
void Sidebar::selectCurrent() {
    m_syncing = true;
    QListWidgetItem* row = rowOf(m_visible.sidebar());
    if (row) {
        m_list->setCurrentItem(row);
        row->setSelected(true);
    } else {
        // The chosen kind's row went away with its last download; the filter stays.
        m_list->clearSelection();
    }
    m_syncing = false;
}

}  // namespace kesto
