/*
 * Builds the middle pane as a stack of two pages: the header over the download rows, and the empty
 * state. The visible list's signals drive it: each leads to refresh(), at once or through
 * m_refreshSoon, and refresh() reads the list afresh to choose the page and fill the title, the
 * count and the clear button. Since nothing is added up from signal to signal, several of them can
 * share one refresh. The count and the clear button are small widgets that measure and paint
 * themselves.
 */
#include "app/window/download_list.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>
#include <string>

#include "app/kit/theme.h"
#include "app/model/app_model.h"
#include "app/model/model_parts.h"
#include "app/model/visible_list.h"
#include "app/window/download_list_model.h"
#include "app/window/download_list_view.h"
#include "app/window/empty_state.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {

// The number of rows on a faint capsule. Only a new width lays it out again:
// the number changes with every link of a batch, and a label would lay out
// the whole window again each time.
class CountCapsule : public QWidget {
  public:
    explicit CountCapsule(QWidget* parent) : QWidget(parent) {
        setFont(Theme::font(11, QFont::Bold));
        setObjectName(QStringLiteral("listCount"));
    }

    const QString& text() const { return m_text; }
    void setText(const QString& text) {
        if (text == m_text) {
            return;
        }
        // The old size is taken before the text changes, since sizeHint() measures m_text; after
        // the reset it measures the new one. Where the two sizes are equal, only a repaint
        // follows.
        const QSize before = sizeHint();
        m_text = text;
        m_size.reset();
        if (sizeHint() != before) {
            updateGeometry();
        }
        update();
    }

    // The text's box with 6 pixels on each side and 1 above and below,
    // measured once per text.
    QSize sizeHint() const override {
        if (!m_size) {
            // The large rectangle only gives the text room; the box that comes back is the text's
            // own. A text of 14 by 13 gives a capsule of 26 by 15.
            const QRect box =
                fontMetrics().boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignCenter, m_text);
            m_size = QSize(box.width() + 12, box.height() + 2);
        }
        return *m_size;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::ink(palette(), 0.07));
        const QRectF box(rect());
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        p.setPen(Theme::secondary(palette()));
        p.setFont(font());
        p.drawText(box, Qt::AlignCenter, m_text);
    }

    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::FontChange) {
            // The cached size was measured with the old font.
            m_size.reset();
            updateGeometry();
        }
        QWidget::changeEvent(event);
    }

  private:
    QString m_text;
    mutable std::optional<QSize> m_size;
};

namespace {

// The figure is a text to assistive technology, as it is to the eye, rather
// than an empty pane.
QAccessibleInterface* countInterface(const QString&, QObject* object) {
    // CountCapsule has no Q_OBJECT, so Qt passes a base class's name for it; the cast finds it
    // where the name can't. Null leaves the object to other factories.
    if (auto* capsule = dynamic_cast<CountCapsule*>(object)) {
        return new QAccessibleWidget(capsule, QAccessible::StaticText);
    }
    return nullptr;
}

// A text button drawn as a link.
class LinkButton : public QPushButton {
  public:
    LinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setFont(Theme::caption());
    }
    QSize sizeHint() const override {
        // Leaves 2 pixels around the centred text in place of a push button's usual margins: a
        // text 90 wide in a font 14 high gives 94 by 18.
        const QFontMetrics fm(font());
        return {fm.horizontalAdvance(text()) + 4, fm.height() + 4};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(font());
        // Nothing of QPushButton's own drawing runs here, so the darker ink is the one sign of a
        // press.
        p.setPen(isDown() ? Theme::violet().darker(120) : Theme::violet());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

QString sidebarTitle(const SidebarItem& item) {
    switch (item.kind()) {
        case SidebarItem::Kind::all:
            return QString::fromStdString(L("Tất cả"));
        case SidebarItem::Kind::active:
            return QString::fromStdString(L("Đang tải"));
        case SidebarItem::Kind::done:
            return QString::fromStdString(L("Đã xong"));
        case SidebarItem::Kind::problems:
            return QString::fromStdString(L("Cần xử lý"));
        case SidebarItem::Kind::category:
            break;
    }
    // Of the kinds above only a category leaves the switch, so category() is not asked of the
    // fixed filters.
    return QString::fromStdString(item.category().folderName());
}

}  // namespace

DownloadList::DownloadList(const ModelParts& parts, QWidget* parent)
    : QStackedWidget(parent),
      m_manager(parts.manager),
      m_visible(parts.list),
      m_page(new QWidget(this)),
      m_title(new QLabel(m_page)),
      m_count(new CountCapsule(m_page)),
      m_clear(new LinkButton(QString::fromStdString(L("Dọn mục đã xong")), m_page)),
      m_view(new DownloadListView(parts, m_page)),
      m_empty(new EmptyState(parts, this)),
      m_refreshSoon(
          parts.executor, [this] { refresh(); }, OncePerTurn::frame()) {
    // Qt keeps a factory once however often it is installed, so a second list adds nothing.
    QAccessible::installFactory(countInterface);
    auto* column = new QVBoxLayout(m_page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 6, 16, 4);
    header->setSpacing(8);
    m_title->setFont(Theme::headline());
    header->addWidget(m_title);
    header->addWidget(m_count);
    header->addStretch(1);
    header->addWidget(m_clear);
    column->addLayout(header);
    column->addWidget(m_view, 1);
    addWidget(m_page);
    addWidget(m_empty);
    m_clear->setObjectName(QStringLiteral("clearCompleted"));
    connect(m_clear, &QPushButton::clicked, this, [this] { m_manager.clearCompleted(); });

    // A new filter or search shows at once; the rows of a batch coming in
    // are counted once a frame.
    auto now = [this] { m_refreshSoon.runNow(); };
    auto later = [this] { m_refreshSoon.request(); };
    connect(&parts.list, &VisibleList::visibleReset, this, now);
    connect(&parts.list, &VisibleList::visibleInserted, this, later);
    connect(&parts.list, &VisibleList::visibleRemoved, this, later);
    // A download that finishes can change the clear button while the rows stay the same, so the
    // counts are followed too.
    connect(&parts.list, &VisibleList::countsChanged, this, later);
    connect(&parts.list, &VisibleList::sidebarChanged, this, now);
    // The list may hold rows already, with no signal to come for them.
    refresh();
}

QString DownloadList::title() const {
    return m_title->text();
}
QString DownloadList::countText() const {
    return m_count->text();
}
bool DownloadList::clearShown() const {
    // Asks for the button's own hidden flag: isVisible() would also be false while the window or
    // the page is not shown.
    return !m_clear->isHidden();
}
bool DownloadList::listShown() const {
    return currentWidget() == m_page;
}

bool DownloadList::clearButtonShown(const VisibleList& list, const DownloadManager& manager) {
    const SidebarItem& sidebar = list.sidebar();
    if (sidebar != SidebarItem::all() && sidebar != SidebarItem::done()) {
        return false;
    }
    if (list.size() == 0) {
        return false;
    }
    if (list.search().empty()) {
        // Unsearched, the visible list holds every completed download.
        return list.counts().of(DownloadState::completed) > 0;
    }
    // Under a search the rows themselves decide: five matches with none completed hide the button,
    // whatever the totals say. The walk stops at the first completed one, and an id the manager
    // does not find is passed over.
    for (const Uuid& id : list.ids()) {
        if (const DownloadItem* item = manager.find(id);
            item && item->state == DownloadState::completed) {
            return true;
        }
    }
    return false;
}

void DownloadList::refresh() {
    const int count = m_visible.size();
    setCurrentWidget(count == 0 ? static_cast<QWidget*>(m_empty) : m_page);
    // The header is filled behind the empty state too, so title() and countText() answer for the
    // current filter, with a count of 0.
    m_title->setText(sidebarTitle(m_visible.sidebar()));
    m_count->setText(QString::number(count));
    // The bare figure reads well beside the title; heard alone, it says what
    // it counts.
    m_count->setAccessibleName(QString::fromStdString(L("%@ tệp", std::to_string(count))));
    m_clear->setVisible(clearButtonShown(m_visible, m_manager));
}

}  // namespace kesto
