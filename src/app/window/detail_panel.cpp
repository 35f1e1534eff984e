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
#include "app/model/background_work.h"
#include "app/model/desktop_services.h"
#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "app/window/checksum_box.h"
#include "app/window/preview_window.h"
#include "app/window/segment_bar.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"
#include "core/support/file_extension.h"

namespace kesto {

namespace {

enum class MainAction { none, open, preview, newLink };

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
    Uuid id;
    std::string fileName;
    FileCategory category;
    DownloadState state;
    std::optional<std::string> error;
    MainAction action = MainAction::none;
    std::optional<std::string> source;
    std::string url;
    std::filesystem::path directory;
    bool ranges = false;
    std::optional<int64_t> total;
    Date created;
    bool connections = false;
    std::string language;
    bool operator==(const Shape&) const = default;
};

DetailPanel::DetailPanel(const ModelParts& parts, QWidget* parent)
    : QScrollArea(parent),
      m_model(parts.model),
      m_manager(parts.manager),
      m_background(parts.background),
      m_desktop(parts.desktop),
      m_ui(parts.ui) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("detailContent"));
    m_layout = new QVBoxLayout(m_content);
    m_layout->setContentsMargins(16, 16, 16, 16);
    m_layout->setSpacing(16);
    setWidget(m_content);
    connect(&parts.ui, &InterfaceState::selectionChanged, this, &DetailPanel::refresh);
    connect(&parts.model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        if (field == DownloadManager::Field::items) {
            refresh();
        }
    });
    refresh();
}

int DetailPanel::runningConnections(const DownloadItem& item) {
    if (item.state != DownloadState::downloading) {
        return 0;
    }
    int running = 0;
    for (const Segment& segment : item.segments) {
        running += segment.done() ? 0 : 1;
    }
    return running;
}

bool DetailPanel::showsConnections(const DownloadItem& item) {
    return item.totalBytes && *item.totalBytes >= 1 && item.state != DownloadState::completed &&
           !(item.state == DownloadState::failed && item.downloadedBytes() == 0);
}

bool DetailPanel::opensSourcePage(const DownloadItem& item) {
    // The page comes from a browser: only a web page is handed to the desktop.
    return item.sourcePage &&
           (item.sourcePage->scheme() == "http" || item.sourcePage->scheme() == "https");
}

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
    if (!item) {
        if (m_item) {
            m_item.reset();
            m_shape.reset();
            clear();
        }
        return;
    }
    if (m_item && *m_item == *item) {
        return;
    }
    const Shape shape = shapeOf(*item);
    m_item = *item;
    if (m_shape && *m_shape == shape) {
        updateFigures(*item);
        return;
    }
    const int scrolled = verticalScrollBar()->value();
    const bool sameItem = m_shape && m_shape->id == shape.id;
    m_shape = std::make_shared<Shape>(shape);
    rebuild(*item);
    if (sameItem) {
        verticalScrollBar()->setValue(scrolled);
    }
}

void DetailPanel::clear() {
    // The checksum box of the same finished item survives a rebuild; every
    // other leaves with its section.
    if (m_checksum && !(m_item && m_item->state == DownloadState::completed &&
                        m_checksum->property("itemId").toString() == qtext(m_item->id.string()))) {
        delete m_checksum;
        m_checksum = nullptr;
    }
    if (m_checksum) {
        m_layout->removeWidget(m_checksum);
        m_checksum->setParent(nullptr);
    }
    while (QLayoutItem* child = m_layout->takeAt(0)) {
        if (QLayout* layout = child->layout()) {
            delete layout;
        } else {
            delete child;
        }
    }
    // Widgets of nested rows belong to the content too. They go later: the
    // button whose click brought this rebuild is still in its handler.
    for (QWidget* widget : m_content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        widget->hide();
        widget->setParent(nullptr);
        widget->deleteLater();
    }
    m_connectionsTitle = nullptr;
    m_segments = nullptr;
    m_downloaded = nullptr;
    m_facts = nullptr;
}

void DetailPanel::updateFigures(const DownloadItem& item) {
    if (m_connectionsTitle) {
        m_connectionsTitle->setText(
            qtext(L("Các luồng tải (%@ đang chạy)", runningConnections(item))));
    }
    if (m_segments && item.totalBytes) {
        m_segments->setSegments(item.segments, *item.totalBytes, Theme::violet());
    }
    if (m_downloaded) {
        m_downloaded->setFullText(qtext(Fmt::bytes(item.downloadedBytes())));
    }
}

void DetailPanel::rebuild(const DownloadItem& item) {
    clear();
    const QPalette secondary = secondaryPalette(this);

    // Header: badge, name, kind.
    auto* header = new QWidget(m_content);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(12);
    const QString ext = qtext(fileExtension(item.fileName)).toUpper();
    headerLayout->addWidget(new FileBadge(item.category, ext, 54, header), 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(new WrapText(qtext(item.fileName), Theme::headline(), 0, header));
    auto* kind = new QLabel(qtext(item.category.folderName()), header);
    kind->setFont(Theme::caption());
    kind->setPalette(secondary);
    names->addWidget(kind);
    headerLayout->addLayout(names, 1);
    m_layout->addWidget(header);

    // Connections.
    if (showsConnections(item)) {
        auto* section = new QWidget(m_content);
        auto* layout = new QVBoxLayout(section);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        m_connectionsTitle = new QLabel(section);
        m_connectionsTitle->setFont(Theme::font(11, QFont::Bold));
        m_segments = new SegmentBar(section);
        m_segments->setFixedHeight(18);
        auto* note = new QLabel(qtext(L("Mỗi vạch là một phần tệp tải song song. Phần nào xong sớm "
                                        "sẽ chia đôi phần còn nhiều nhất để tải tiếp.")),
                                section);
        note->setWordWrap(true);
        note->setFont(Theme::caption2());
        note->setPalette(secondary);
        layout->addWidget(m_connectionsTitle);
        layout->addWidget(m_segments);
        layout->addWidget(note);
        m_layout->addWidget(section);
    }

    // Facts.
    auto* grid = new QWidget(m_content);
    m_facts = new QGridLayout(grid);
    m_facts->setContentsMargins(0, 0, 0, 0);
    m_facts->setHorizontalSpacing(10);
    m_facts->setVerticalSpacing(6);
    m_facts->setColumnStretch(1, 1);
    auto addFact = [&](const std::string& label, const std::string& value, bool full) {
        const int row = m_facts->rowCount();
        auto* name = new QLabel(qtext(label), grid);
        name->setFont(Theme::callout());
        name->setPalette(secondary);
        name->setAlignment(Qt::AlignRight | Qt::AlignTop);
        auto* text = new WrapText(qtext(value), Theme::callout(), full ? 0 : 3, grid);
        m_facts->addWidget(name, row, 0, Qt::AlignRight | Qt::AlignTop);
        m_facts->addWidget(text, row, 1, Qt::AlignTop);
        return text;
    };
    addFact(L("Dung lượng"),
            item.totalBytes ? Fmt::bytes(*item.totalBytes) : L("Máy chủ không báo"), false);
    m_downloaded = addFact(L("Đã tải"), Fmt::bytes(item.downloadedBytes()), false);
    addFact(L("Tải nhiều luồng"), item.acceptsRanges ? L("Có") : L("Không (máy chủ không hỗ trợ)"),
            false);
    addFact(L("Lưu tại"), item.directory.string(), false);
    addFact(L("Thêm lúc"), Fmt::dateTime(item.createdAt), false);
    if (item.sourcePage) {
        addFact(L("Trang gốc"), item.sourcePage->string(), false);
    }
    addFact("Link", item.url.string(), true);
    m_layout->addWidget(grid);

    // Error.
    if (const auto error = item.errorText()) {
        m_layout->addWidget(new SymbolLabel("exclamationmark.triangle.fill", qtext(*error),
                                            Theme::bad(), Theme::callout(), m_content));
    }

    // The one main action the state allows.
    const Uuid id = item.id;
    auto* main = new QHBoxLayout;
    main->setSpacing(8);
    switch (mainActionOf(item)) {
        case MainAction::open: {
            auto* open = new ProminentButton(qtext(L("Mở tệp")), {}, Theme::violet(),
                                             ProminentButton::Size::regular, m_content);
            connect(open, &QPushButton::clicked, this, [this] {
                if (m_item) {
                    m_model.open(*m_item);
                }
            });
            auto* reveal = new QPushButton(qtext(L("Hiện trong thư mục")), m_content);
            connect(reveal, &QPushButton::clicked, this, [this] {
                if (m_item) {
                    m_model.reveal(*m_item);
                }
            });
            main->addWidget(open);
            main->addWidget(reveal);
            break;
        }
        case MainAction::preview: {
            auto* preview =
                new ProminentButton(qtext(L("Xem khi đang tải")), "play.circle.fill",
                                    Theme::violet(), ProminentButton::Size::regular, m_content);
            connect(preview, &QPushButton::clicked, this, [this] {
                if (m_item) {
                    PreviewWindow::show(*m_item);
                }
            });
            main->addWidget(preview);
            break;
        }
        case MainAction::newLink: {
            auto* relink = new ProminentButton(qtext(L("Lấy link mới…")), {}, Theme::amber(),
                                               ProminentButton::Size::regular, m_content);
            connect(relink, &QPushButton::clicked, this, [this, id] { m_ui.setNewLinkFor(id); });
            main->addWidget(relink);
            break;
        }
        case MainAction::none:
            break;
    }
    main->addStretch(1);
    if (main->count() > 1) {
        m_layout->addLayout(main);
    } else {
        delete main;
    }

    // Smaller actions.
    std::vector<QPushButton*> small;
    auto addSmall = [&](const std::string& title, const std::string& symbol, auto action) {
        auto* button = new QPushButton(
            QIcon(Symbols::pixmap(symbol, 12, Theme::primary(palette()), devicePixelRatioF())),
            qtext(title), m_content);
        button->setFont(Theme::caption());
        connect(button, &QPushButton::clicked, this, action);
        small.push_back(button);
    };
    if (item.state == DownloadState::queued || item.state == DownloadState::paused) {
        addSmall(L("Tải ngay"), "arrow.up.to.line", [this, id] { m_manager.prioritize(id); });
    }
    if (!item.state.isActive()) {
        addSmall(L("Tải lại"), "arrow.counterclockwise", [this, id] { m_model.restart(id); });
    }
    if (opensSourcePage(item)) {
        const std::string page = item.sourcePage->string();
        addSmall(L("Trang gốc"), "safari", [this, page] { m_desktop.openUrl(page); });
    }
    // The row goes on in a second line where the buttons' words are too
    // long for the panel's width, rather than widening the panel past its
    // edge.
    const int room = maximumViewportSize().width() - m_layout->contentsMargins().left() -
                     m_layout->contentsMargins().right() - verticalScrollBar()->sizeHint().width();
    constexpr int gap = 6;
    QVBoxLayout* lines = nullptr;
    QHBoxLayout* line = nullptr;
    int used = 0;
    for (QPushButton* button : small) {
        const int wide = button->sizeHint().width();
        if (!line || used + gap + wide > room) {
            if (!lines) {
                lines = new QVBoxLayout;
                lines->setSpacing(gap);
                m_layout->addLayout(lines);
            } else {
                line->addStretch(1);
            }
            line = new QHBoxLayout;
            line->setSpacing(gap);
            lines->addLayout(line);
            used = -gap;
        }
        line->addWidget(button);
        used += gap + wide;
    }
    if (line) {
        line->addStretch(1);
    }

    // The checksum box of a finished file, one per item.
    if (item.state == DownloadState::completed) {
        if (!m_checksum) {
            m_checksum = new ChecksumBox(item.destinationURL(), m_background, m_desktop);
            m_checksum->setProperty("itemId", qtext(item.id.string()));
        }
        m_checksum->setParent(m_content);
        m_layout->addWidget(m_checksum);
        m_checksum->show();
    }
    m_layout->addStretch(1);
    updateFigures(item);
}

QStringList DetailPanel::factLabels() const {
    QStringList labels;
    if (!m_facts) {
        return labels;
    }
    for (int row = 0; row < m_facts->rowCount(); ++row) {
        if (auto* item = m_facts->itemAtPosition(row, 0)) {
            labels << static_cast<QLabel*>(item->widget())->text();
        }
    }
    return labels;
}

QString DetailPanel::factValue(const QString& label) const {
    if (!m_facts) {
        return {};
    }
    for (int row = 0; row < m_facts->rowCount(); ++row) {
        auto* name = m_facts->itemAtPosition(row, 0);
        auto* value = m_facts->itemAtPosition(row, 1);
        if (name && value && static_cast<QLabel*>(name->widget())->text() == label) {
            return static_cast<WrapText*>(value->widget())->fullText();
        }
    }
    return {};
}

QStringList DetailPanel::mainActions() const {
    QStringList titles;
    for (auto* button : m_content->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
        if (qobject_cast<ProminentButton*>(button) ||
            button->text() == qtext(L("Hiện trong thư mục"))) {
            titles << button->text();
        }
    }
    return titles;
}

QStringList DetailPanel::secondActions() const {
    QStringList titles;
    for (auto* button : m_content->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
        if (!qobject_cast<ProminentButton*>(button) &&
            button->text() != qtext(L("Hiện trong thư mục"))) {
            titles << button->text();
        }
    }
    return titles;
}

QString DetailPanel::connectionsTitle() const {
    return m_connectionsTitle ? m_connectionsTitle->text() : QString();
}

QString DetailPanel::errorShown() const {
    auto* label = m_content->findChild<SymbolLabel*>(QString(), Qt::FindDirectChildrenOnly);
    return label ? label->text() : QString();
}

bool DetailPanel::press(const QString& title) {
    for (auto* button : m_content->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
        if (button->text() == title) {
            button->click();
            return true;
        }
    }
    return false;
}

}  // namespace kesto
