/*
 * Shows the selected download and keeps the panel in step with the model. All widgets but the
 * checksum box are made once in build() and start hidden; refresh() then decides how much to redo:
 * nothing when the item equals the copy in m_item, the figures alone when its Shape is unchanged,
 * a full fill() when the Shape differs. The buttons act on m_item as it is at the moment of the
 * click. Hidden flags double as state: arrangeSmallActions(), updateFigures() and the read-back
 * methods such as factLabels() go by isHidden().
 */
#include "app/window/detail_panel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <vector>

#include "app/kit/file_badge.h"
#include "app/kit/fmt.h"
#include "app/kit/prominent_button.h"
#include "app/kit/q_text.h"
#include "app/kit/symbol_label.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/kit/wrap_text.h"
#include "app/model/app_model.h"
#include "app/model/desktop_services.h"
#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "app/window/checksum_box.h"
#include "app/window/preview_window.h"
#include "app/window/segment_bar.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"
#include "core/support/background_work.h"
#include "core/support/file_extension.h"

namespace kesto {

namespace {

// Between the small action buttons, across and down.
constexpr int smallGap = 6;

// An item offers at most one of these at a time; `open` also brings the reveal button with it.
enum class MainAction { none, open, preview, newLink };

// The order of the tests settles items that match more than one. A completed item gives `open`
// before canPreview() is even asked, and an item that needs a new link but passes canPreview()
// gives `preview`.
MainAction mainActionOf(const DownloadItem& item) {
    if (item.state == DownloadState::completed) {
        return MainAction::open;
    }
    if (canPreview(item)) {
        return MainAction::preview;
    }
    return item.state == DownloadState::needsNewLink ? MainAction::newLink : MainAction::none;
}

QPalette secondaryPalette(const QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, Theme::secondary(widget->palette()));
    return palette;
}

}  // namespace

// Everything of an item the panel's structure depends on; the figures of a
// running download are updated in place.
struct DetailPanel::Shape {
    // Two items alike in all else still differ here, so a change of selection leads to fill(),
    // which also decides whether the checksum box belongs to the new item.
    Uuid id;
    std::string fileName;
    FileCategory category;
    DownloadState state;
    std::optional<std::string> error;
    // Kept beside the state because canPreview() looks at the whole item: its answer can change
    // while the state stays the same, and the buttons must follow.
    MainAction action = MainAction::none;
    std::optional<std::string> source;
    std::string url;
    std::filesystem::path directory;
    bool ranges = false;
    std::optional<int64_t> total;
    Date created;
    // The result of showsConnections(), not the byte count behind it; storing the count would make
    // each step of progress a new Shape and force a full fill().
    bool connections = false;
    // fill() writes translated texts, so the same item in another language is another Shape.
    std::string language;
    // Compares each field by default. Anything new that fill() reads needs a field here and a line
    // in shapeOf(), or a change to it alone will leave the old text on the panel.
    bool operator==(const Shape&) const = default;
};

DetailPanel::DetailPanel(const ModelParts& parts, QWidget* parent)
    : QScrollArea(parent),
      m_model(parts.model),
      m_manager(parts.manager),
      m_background(parts.background),
      m_desktop(parts.desktop),
      m_ui(parts.ui) {
    // The content follows the viewport's width. With the horizontal bar off, whatever is wider
    // than the viewport is cut and cannot be scrolled to, which is why arrangeSmallActions()
    // breaks its row into lines.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A Tab stop of its own, so that the keys scroll a long panel; a screen
    // reader names it as the toolbar's toggle does.
    setAccessibleName(QString::fromStdString(L("Chi tiết")));
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("detailContent"));
    m_layout = new QVBoxLayout(m_content);
    m_layout->setContentsMargins(16, 16, 16, 16);
    m_layout->setSpacing(16);
    // The layout is already in place at this point: QScrollArea wants it set before setWidget(),
    // or the content may not show. The scroll area owns m_content from here on.
    setWidget(m_content);
    // Has to come before the connections and the first refresh(), since both lead to code that
    // uses the widgets made here without a null check.
    build();
    connect(&parts.ui, &InterfaceState::selectionChanged, this, &DetailPanel::refresh);
    // The manager reports changes of other fields too; only a change of its items can alter what
    // the panel shows.
    connect(&parts.model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        if (field == DownloadManager::Field::items) {
            refresh();
        }
    });
    // Picks up a selection made before the panel existed, for which no signal will come.
    refresh();
}

int DetailPanel::runningConnections(const DownloadItem& item) {
    // An item that is paused or has failed may still hold unfinished segments, but none of them
    // counts as running.
    if (item.state != DownloadState::downloading) {
        return 0;
    }
    int running = 0;
    for (const Segment& segment : item.segments) {
        running += segment.done() ? 0 : 1;
    }
    return running;
}

// Needs a known size of at least one byte, since the bar is drawn against the total. A failed item
// that got nothing has no progress to draw; one that failed after 10 of 100 bytes keeps its
// section.
bool DetailPanel::showsConnections(const DownloadItem& item) {
    return item.totalBytes && *item.totalBytes >= 1 && item.state != DownloadState::completed &&
           !(item.state == DownloadState::failed && item.downloadedBytes() == 0);
}

bool DetailPanel::opensSourcePage(const DownloadItem& item) {
    // The page comes from a browser: only a web page is handed to the desktop.
    return item.sourcePage &&
           (item.sourcePage->scheme() == "http" || item.sourcePage->scheme() == "https");
}

// Takes copies of all values, so the Shape can be compared later, when the item it was read from
// has changed or gone.
DetailPanel::Shape DetailPanel::shapeOf(const DownloadItem& item) const {
    Shape shape;
    shape.id = item.id;
    shape.fileName = item.fileName;
    shape.category = item.category;
    shape.state = item.state;
    shape.error = item.errorText();
    shape.action = mainActionOf(item);
    if (item.sourcePage) {
        shape.source = item.sourcePage->string();
    }
    shape.url = item.url.string();
    shape.directory = item.directory;
    shape.ranges = item.acceptsRanges;
    shape.total = item.totalBytes;
    shape.created = item.createdAt;
    shape.connections = showsConnections(item);
    shape.language = currentLanguage() == Language::english ? "en" : "vi";
    return shape;
}

void DetailPanel::refresh() {
    const auto& selection = m_ui.selection();
    const DownloadItem* item = selection ? m_model.item(*selection) : nullptr;
    // Covers both an empty selection and a selected id for which the model has no item.
    if (!item) {
        // Without a previous item the panel is already blank: build() ends with showNothing().
        if (m_item) {
            m_item.reset();
            // Dropping the Shape as well makes the next item go through fill(). Otherwise
            // selecting the same item again would find an equal Shape and leave its widgets
            // hidden.
            m_shape.reset();
            showNothing();
        }
        return;
    }
    // The signal does not say which item changed, so a change to some other download ends here
    // without touching a widget.
    if (m_item && *m_item == *item) {
        return;
    }
    const Shape shape = shapeOf(*item);
    // Stored on each change, not only with a new Shape, so that the buttons act on the latest
    // values of the item.
    m_item = *item;
    if (!m_shape || !(*m_shape == shape)) {
        m_shape = std::make_shared<Shape>(shape);
        fill(*item);
    }
    // Runs after fill(), because it goes by the visibility of the connections section that fill()
    // has just set.
    updateFigures(*item);
}

// What showNothing() must be able to hide has to be a direct child of m_content; widgets inside
// m_header, m_connections and m_factsBox vanish with their container.
void DetailPanel::build() {
    const QPalette secondary = secondaryPalette(this);

    // Header: badge, name, kind.
    m_header = new QWidget(m_content);
    auto* headerLayout = new QHBoxLayout(m_header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(12);
    m_badge = new FileBadge(FileCategory::other, {}, 54, m_header);
    headerLayout->addWidget(m_badge, 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    m_name = new WrapText({}, Theme::headline(), 0, m_header);
    names->addWidget(m_name);
    m_kind = new QLabel(m_header);
    m_kind->setFont(Theme::caption());
    m_kind->setPalette(secondary);
    names->addWidget(m_kind);
    headerLayout->addLayout(names, 1);
    m_layout->addWidget(m_header);

    // Connections.
    m_connections = new QWidget(m_content);
    auto* connections = new QVBoxLayout(m_connections);
    connections->setContentsMargins(0, 0, 0, 0);
    connections->setSpacing(6);
    m_connectionsTitle = new QLabel(m_connections);
    m_connectionsTitle->setFont(Theme::font(11, QFont::Bold));
    m_segments = new SegmentBar(m_connections);
    m_segments->setFixedHeight(18);
    m_connectionsNote = new QLabel(m_connections);
    m_connectionsNote->setWordWrap(true);
    m_connectionsNote->setFont(Theme::caption2());
    m_connectionsNote->setPalette(secondary);
    connections->addWidget(m_connectionsTitle);
    connections->addWidget(m_segments);
    connections->addWidget(m_connectionsNote);
    m_layout->addWidget(m_connections);

    // Facts, one row each; the rows an item lacks are hidden.
    m_factsBox = new QWidget(m_content);
    m_facts = new QGridLayout(m_factsBox);
    m_facts->setContentsMargins(0, 0, 0, 0);
    m_facts->setHorizontalSpacing(10);
    m_facts->setVerticalSpacing(6);
    m_facts->setColumnStretch(1, 1);
    auto addFact = [&](bool full) {
        // The grid's row count grows with each fact added, so the rows appear in the order of the
        // addFact() calls below.
        const int row = m_facts->rowCount();
        Fact fact{new QLabel(m_factsBox),
                  new WrapText({}, Theme::callout(), full ? 0 : 3, m_factsBox)};
        fact.name->setFont(Theme::callout());
        fact.name->setPalette(secondary);
        fact.name->setAlignment(Qt::AlignRight | Qt::AlignTop);
        // The value is a Tab stop (its text can be selected from the
        // keyboard); its label names it to a screen reader.
        fact.name->setBuddy(fact.value);
        m_facts->addWidget(fact.name, row, 0, Qt::AlignRight | Qt::AlignTop);
        m_facts->addWidget(fact.value, row, 1, Qt::AlignTop);
        return fact;
    };
    m_size = addFact(false);
    m_downloaded = addFact(false);
    m_ranges = addFact(false);
    m_folder = addFact(false);
    m_added = addFact(false);
    m_source = addFact(false);
    m_link = addFact(true);
    m_layout->addWidget(m_factsBox);

    m_error = new SymbolLabel("exclamationmark.triangle.fill", {}, Theme::bad(), Theme::callout(),
                              m_content);
    m_layout->addWidget(m_error);

    // The main actions; the state shows the one it allows.
    auto* main = new QHBoxLayout;
    main->setSpacing(8);
    m_open =
        new ProminentButton({}, {}, Theme::violet(), ProminentButton::Size::regular, m_content);
    // Made once for all items, the button looks up m_item when clicked rather than capturing an
    // item here. The check covers a click while nothing is selected.
    connect(m_open, &QPushButton::clicked, this, [this] {
        if (m_item) {
            m_model.open(*m_item);
        }
    });
    m_reveal = new QPushButton(m_content);
    connect(m_reveal, &QPushButton::clicked, this, [this] {
        if (m_item) {
            m_model.reveal(*m_item);
        }
    });
    m_preview = new ProminentButton({}, "play.circle.fill", Theme::violet(),
                                    ProminentButton::Size::regular, m_content);
    connect(m_preview, &QPushButton::clicked, this, [this] {
        if (m_item) {
            PreviewWindow::show(*m_item);
        }
    });
    m_relink =
        new ProminentButton({}, {}, Theme::amber(), ProminentButton::Size::regular, m_content);
    connect(m_relink, &QPushButton::clicked, this, [this] {
        if (m_item) {
            m_ui.setNewLinkFor(m_item->id);
        }
    });
    for (QPushButton* button : {m_open, m_reveal, m_preview, m_relink}) {
        main->addWidget(button);
    }
    main->addStretch(1);
    m_layout->addLayout(main);

    // Smaller actions, in as many lines as the panel's width needs.
    auto small = [this](auto action) {
        auto* button = new QPushButton(m_content);
        button->setFont(Theme::caption());
        connect(button, &QPushButton::clicked, this, [this, action] {
            if (m_item) {
                action(*m_item);
            }
        });
        return button;
    };
    m_prioritize = small([this](const DownloadItem& item) { m_manager.prioritize(item.id); });
    m_restart = small([this](const DownloadItem& item) { m_model.restart(item.id); });
    // The rule that only web pages are opened lies in the button's visibility, set by fill()
    // through opensSourcePage(). The test here only guards the access to an optional page.
    m_openSource = small([this](const DownloadItem& item) {
        if (item.sourcePage) {
            m_desktop.openUrl(item.sourcePage->string());
        }
    });
    m_smallLines = new QVBoxLayout;
    m_smallLines->setSpacing(smallGap);
    m_layout->addLayout(m_smallLines);
    // Must stay the last entry of m_layout: fill() inserts the checksum box at count() - 1, just
    // above it.
    m_layout->addStretch(1);
    showNothing();
}

void DetailPanel::showNothing() {
    // Only direct children are hidden, so the fact rows keep their own flags from the last item.
    // fill() has to show the header and the facts box again, and readers of the rows must check
    // the box first.
    for (QWidget* widget : m_content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        widget->hide();
    }
    dropChecksum();
}

// Leaves m_checksum null whenever there is no box; fill() relies on that to know when to make one.
void DetailPanel::dropChecksum() {
    if (m_checksum) {
        m_layout->removeWidget(m_checksum);
        delete m_checksum;
        m_checksum = nullptr;
    }
}

// Each section is set to shown or hidden here for the given item, whatever the previous one left
// behind. The checksum box is the one part that may be carried over from an earlier call.
void DetailPanel::fill(const DownloadItem& item) {
    const QString ext = qtext(fileExtension(item.fileName)).toUpper();
    m_badge->set(item.category, ext);
    m_name->setFullText(qtext(item.fileName));
    m_name->setAccessibleName(qtext(item.fileName));
    m_kind->setText(qtext(item.category.folderName()));
    m_header->show();

    m_connections->setVisible(showsConnections(item));
    m_connectionsNote->setText(
        qtext(L("Mỗi vạch là một phần tệp tải song song. Phần nào xong sớm "
                "sẽ chia đôi phần còn nhiều nhất để tải tiếp.")));

    // A missing value hides the row but leaves its old text in the widget, so readers must check
    // isHidden() before they trust the text.
    auto setFact = [](const Fact& fact, const std::string& label,
                      const std::optional<std::string>& value) {
        fact.name->setText(qtext(label));
        if (value) {
            fact.value->setFullText(qtext(*value));
        }
        fact.name->setVisible(value.has_value());
        fact.value->setVisible(value.has_value());
    };
    setFact(m_size, L("Dung lượng"),
            item.totalBytes ? Fmt::bytes(*item.totalBytes) : L("Máy chủ không báo"));
    // Correct at the time of filling; while the download runs, updateFigures() rewrites this value
    // alone.
    setFact(m_downloaded, L("Đã tải"), Fmt::bytes(item.downloadedBytes()));
    setFact(m_ranges, L("Tải nhiều luồng"),
            item.acceptsRanges ? L("Có") : L("Không (máy chủ không hỗ trợ)"));
    setFact(m_folder, L("Lưu tại"), item.directory.string());
    setFact(m_added, L("Thêm lúc"), Fmt::dateTime(item.createdAt));
    // The only fact that can be missing. The page is wrapped in an optional by hand because a
    // plain string and nullopt have no common type for the conditional.
    setFact(m_source, L("Trang gốc"),
            item.sourcePage ? std::optional(item.sourcePage->string()) : std::nullopt);
    setFact(m_link, "Link", item.url.string());
    m_factsBox->show();

    const auto error = item.errorText();
    if (error) {
        m_error->setContent("exclamationmark.triangle.fill", qtext(*error), Theme::bad());
    }
    m_error->setVisible(error.has_value());

    const MainAction action = mainActionOf(item);
    m_open->setText(qtext(L("Mở tệp")));
    m_reveal->setText(qtext(L("Hiện trong thư mục")));
    m_preview->setText(qtext(L("Xem khi đang tải")));
    m_relink->setText(qtext(L("Lấy link mới…")));
    m_open->setVisible(action == MainAction::open);
    m_reveal->setVisible(action == MainAction::open);
    m_preview->setVisible(action == MainAction::preview);
    m_relink->setVisible(action == MainAction::newLink);

    // Icons are drawn as pixmaps for the screen's current pixel ratio, so that they stay sharp on
    // dense displays.
    const qreal ratio = devicePixelRatioF();
    const auto setSmall = [&](QPushButton* button, const std::string& title, const char* symbol,
                              bool shown) {
        button->setIcon(QIcon(Symbols::pixmap(symbol, 12, Theme::primary(palette()), ratio)));
        button->setText(qtext(title));
        button->setVisible(shown);
    };
    setSmall(m_prioritize, L("Tải ngay"), "arrow.up.to.line",
             item.state == DownloadState::queued || item.state == DownloadState::paused);
    setSmall(m_restart, L("Tải lại"), "arrow.counterclockwise", !item.state.isActive());
    setSmall(m_openSource, L("Trang gốc"), "safari", opensSourcePage(item));
    // Comes after the three setSmall() calls: the lines are worked out from each button's
    // visibility and from the width its text and icon need.
    arrangeSmallActions();

    // The checksum box of a finished file, one per item.
    const QString id = qtext(item.id.string());
    // The box remembers its item in a dynamic property. It survives a refill of the same completed
    // item, and goes when another item is selected or this one leaves the completed state, as
    // after a restart.
    if (m_checksum && !(item.state == DownloadState::completed &&
                        m_checksum->property("itemId").toString() == id)) {
        dropChecksum();
    }
    if (item.state == DownloadState::completed && !m_checksum) {
        m_checksum = new ChecksumBox(item.destinationURL(), m_background, m_desktop, m_content);
        m_checksum->setProperty("itemId", id);
        // Before the closing stretch.
        m_layout->insertWidget(m_layout->count() - 1, m_checksum);
    }
}

void DetailPanel::arrangeSmallActions() {
    // The lines hold no widget of their own: only they are made again.
    while (QLayoutItem* line = m_smallLines->takeAt(0)) {
        if (QLayout* row = line->layout()) {
            while (QLayoutItem* item = row->takeAt(0)) {
                delete item;
            }
        }
        delete line;
    }
    // The row goes on in a second line where the buttons' words are too
    // long for the panel's width, rather than widening the panel past its
    // edge.
    const int room = maximumViewportSize().width() - m_layout->contentsMargins().left() -
                     m_layout->contentsMargins().right() - verticalScrollBar()->sizeHint().width();
    QHBoxLayout* line = nullptr;
    int used = 0;
    for (QPushButton* button : {m_prioritize, m_restart, m_openSource}) {
        if (button->isHidden()) {
            continue;
        }
        const int wide = button->sizeHint().width();
        // With a room of 254 and widths of 100, 90 and 80, the first two take 100 + 6 + 90 = 196;
        // the third would reach 282 and opens a second line. A button wider than the room still
        // gets a line to itself.
        if (!line || used + smallGap + wide > room) {
            if (line) {
                line->addStretch(1);
            }
            line = new QHBoxLayout;
            line->setSpacing(smallGap);
            m_smallLines->addLayout(line);
            // Starts one gap below zero, so that the first button of a line adds only its own
            // width.
            used = -smallGap;
        }
        line->addWidget(button);
        used += smallGap + wide;
    }
    if (line) {
        line->addStretch(1);
    }
}

// Writes only what moves while a download runs. The other texts stay untouched, and with them a
// selection the user has made there.
void DetailPanel::updateFigures(const DownloadItem& item) {
    if (!m_connections->isHidden()) {
        m_connectionsTitle->setText(
            qtext(L("Các luồng tải (%@ đang chạy)", runningConnections(item))));
        if (item.totalBytes) {
            m_segments->setSegments(item.segments, *item.totalBytes, Theme::violet());
        }
    }
    m_downloaded.value->setFullText(qtext(Fmt::bytes(item.downloadedBytes())));
}

// Uses isHidden() rather than isVisible(), which would be false for all rows while the panel
// itself is not on screen.
QStringList DetailPanel::factLabels() const {
    QStringList labels;
    // showNothing() hides the box and not its rows, so without this test the last item's labels
    // would still be listed.
    if (m_factsBox->isHidden()) {
        return labels;
    }
    for (const Fact* fact :
         {&m_size, &m_downloaded, &m_ranges, &m_folder, &m_added, &m_source, &m_link}) {
        if (!fact->name->isHidden()) {
            labels << fact->name->text();
        }
    }
    return labels;
}

// The label has to match the translated text on the panel. An unknown label and a hidden row both
// give an empty string.
QString DetailPanel::factValue(const QString& label) const {
    if (m_factsBox->isHidden()) {
        return {};
    }
    for (const Fact* fact :
         {&m_size, &m_downloaded, &m_ranges, &m_folder, &m_added, &m_source, &m_link}) {
        if (!fact->name->isHidden() && fact->name->text() == label) {
            return fact->value->fullText();
        }
    }
    return {};
}

// Needs no container check, unlike the facts: the buttons are direct children of m_content, so
// showNothing() sets their own flags.
QStringList DetailPanel::mainActions() const {
    QStringList titles;
    for (QPushButton* button : {m_open, m_reveal, m_preview, m_relink}) {
        if (!button->isHidden()) {
            titles << button->text();
        }
    }
    return titles;
}

QStringList DetailPanel::secondActions() const {
    QStringList titles;
    for (QPushButton* button : {m_prioritize, m_restart, m_openSource}) {
        if (!button->isHidden()) {
            titles << button->text();
        }
    }
    return titles;
}

// The title keeps its last text while the section is hidden, so the section's flag decides.
QString DetailPanel::connectionsTitle() const {
    return m_connections->isHidden() ? QString() : m_connectionsTitle->text();
}

QString DetailPanel::errorShown() const {
    return m_error->isHidden() ? QString() : m_error->text();
}

// Matches the translated title among the visible buttons only, main actions first. The click goes
// through the same connection as a user's, so its effects start before this returns.
bool DetailPanel::press(const QString& title) {
    for (QPushButton* button :
         {m_open, m_reveal, m_preview, m_relink, m_prioritize, m_restart, m_openSource}) {
        if (!button->isHidden() && button->text() == title) {
            button->click();
            return true;
        }
    }
    return false;
}

}  // namespace kesto
