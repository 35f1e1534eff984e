#include "app/sheets/add_links_sheet.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>

#include "app/kit/eliding_label.h"
#include "app/kit/theme.h"
#include "app/model/app_model.h"
#include "app/model/intake.h"
#include "app/model/model_parts.h"
#include "app/sheets/file_panels.h"
#include "app/sheets/links_editor.h"
#include "app/sheets/sheet_style.h"
#include "core/engine/download_manager.h"
#include "core/intake/batch_pattern.h"
#include "core/intake/link_finder.h"
#include "core/model/localization.h"
#include "core/support/background_work.h"

namespace kesto {

using SheetStyle::qs;

namespace {

// The length of the line break starting at `at`, 0 when there is none there.
size_t breakLength(std::string_view text, size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\r') {
        return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    }
    if (byte >= 0x0A && byte <= 0x0D) {
        return 1;
    }
    if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
        return 2;  // NEL
    }
    if (byte == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[at + 2]);
        if (last == 0xA8 || last == 0xA9) {
            return 3;  // LS, PS
        }
    }
    return 0;
}

// Calls `take` with each non-empty line of `text`, whatever its breaks,
// until it returns false.
template <class Take>
void forEachLine(std::string_view text, Take&& take) {
    size_t start = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = breakLength(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        if (at > start && !take(text.substr(start, at - start))) {
            return;
        }
        at += length;
        start = at;
    }
    if (start < text.size()) {
        take(text.substr(start));
    }
}

}  // namespace

std::vector<Url> AddLinksSheet::parseLinks(std::string_view text) {
    const LinkFinder::Spread inTurn = [](size_t count, const std::function<void(size_t)>& piece) {
        for (size_t at = 0; at < count; ++at) {
            piece(at);
        }
    };
    return std::move(parseText(text, {}, inTurn)->links);
}

namespace {

// A slice's links up to one of its pattern lines, and that line. Patterns
// are expanded when the slices are joined, in the text's order, so that
// the bound on all of a text's expansions keeps the first of them.
struct Run {
    LinkFinder::UniqueLinks<Url> links;
    std::string pattern;  // none after the slice's last pattern line
};

struct SliceLinks {
    std::vector<Run> runs;
    // Some line as typed is a batch pattern: the add action counts a batch
    // by these.
    bool anyPattern = false;
};

// Gathers the links of the whole lines of a slice of a text; nothing once
// `stale` says so.
std::optional<SliceLinks> parseLines(std::string_view text, const std::function<bool()>& stale) {
    SliceLinks slice;
    // Most texts hold a link a line; a list of many thousand links is then
    // never moved as it grows.
    slice.runs.emplace_back().links.reserve(
        static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    bool stopped = false;
    forEachLine(text, [&](std::string_view raw) {
        if (stale && stale()) {
            stopped = true;
            return false;
        }
        slice.anyPattern = slice.anyPattern || BatchPattern::isPattern(raw);
        std::string line = BatchPattern::normalizeLine(raw);
        if (BatchPattern::isPattern(line)) {
            slice.runs.back().pattern = std::move(line);
            slice.runs.emplace_back();
        } else {
            LinkFinder::each(line, [&](Url link) {
                slice.runs.back().links.add(std::move(link));
                return true;
            });
        }
        return true;
    });
    if (stopped) {
        return std::nullopt;
    }
    return slice;
}

}  // namespace

std::optional<BackgroundLinkParser::Parsed> AddLinksSheet::parseText(
    std::string_view text, const std::function<bool()>& stale, const LinkFinder::Spread& spread) {
    // Lines are read apart from each other, so a long text's slices (cut at
    // line feeds) are read at once and joined in order.
    const std::vector<std::string_view> slices = LinkFinder::slices(text, LinkFinder::sliceBytes);
    std::vector<std::optional<SliceLinks>> parts(slices.size());
    spread(slices.size(), [&](size_t at) { parts[at] = parseLines(slices[at], stale); });
    BackgroundLinkParser::Parsed parsed;
    LinkFinder::UniqueLinks<Url> links;
    size_t total = 0;
    for (const auto& part : parts) {
        if (!part) {
            return std::nullopt;
        }
        for (const Run& run : part->runs) {
            total += run.links.size();
        }
    }
    links.reserve(total);
    BatchPattern::Budget budget;
    for (auto& part : parts) {
        parsed.anyPattern = parsed.anyPattern || part->anyPattern;
        for (Run& run : part->runs) {
            links.addAll(std::move(run.links));
            if (run.pattern.empty()) {
                continue;
            }
            // Expanded texts are taken whatever their scheme: the manager
            // refuses what it cannot download, and says so.
            for (const std::string& expanded : BatchPattern::expand(run.pattern, budget)) {
                if (stale && stale()) {
                    return std::nullopt;
                }
                if (auto link = Url::parse(expanded)) {
                    links.add(std::move(*link));
                }
            }
        }
    }
    if (budget.spent) {
        parsed.patternBound = budget.taken();
    }
    parsed.links = links.take();
    return parsed;
}

AddLinksSheet::Labels AddLinksSheet::labelsFor(size_t links) {
    if (links == 0) {
        return {L("Chưa thấy link hợp lệ"), L("Tải"), false, false};
    }
    return {L("Nhận được %@ link", links), links == 1 ? L("Tải") : L("Tải %@ tệp", links), true,
            true};
}

AddLinksSheet::AddLinksSheet(const ModelParts& parts, FilePanels& panels,
                             const InterfaceState::AddRequest& request, QWidget* parent)
    : QDialog(parent),
      m_model(parts.model),
      m_manager(parts.manager),
      m_background(parts.background),
      m_intake(parts.intake),
      m_panels(panels),
      m_fromClipboard(request.fromClipboard) {
    setObjectName("addLinksSheet");
    setWindowTitle(qs(L("Thêm link tải")));
    setFixedWidth(540);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* title = new QLabel(qs(L("Thêm link tải")), this);
    SheetStyle::title(title);
    column->addWidget(title);

    auto* hint = SheetStyle::wrappingLabel(qs(L("Dán một hoặc nhiều link (mỗi dòng một link).")));
    SheetStyle::secondary(hint);
    column->addWidget(hint);

    column->addWidget(SheetStyle::symbolRow(
        "wand.and.stars",
        qs(L("Tải hàng loạt: viết mẫu như  https://vi-du.vn/anh_[001-120].jpg  hoặc  [a-z]  — app "
             "tự sinh đủ link.")),
        Theme::violet(), true, "batchTip", this));

    if (m_fromClipboard) {
        column->addWidget(SheetStyle::symbolRow(
            "doc.on.clipboard",
            qs(L("Đã điền sẵn link từ bộ nhớ tạm — sửa hoặc xoá nếu không phải link bạn muốn.")),
            Theme::secondary(palette()), true, "clipboardNote", this));
    }

    m_editor = new LinksEditor(this);
    m_editor->setObjectName("linksEditor");
    m_editor->setAccessibleName(qs(L("Link tải")));
    m_editor->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_editor->setMinimumHeight(110);
    m_editor->setFixedHeight(130);
    m_editor->setFixedWidth(500);
    m_editor->setTabChangesFocus(true);
    // Many thousand links go in as a paste does, the sheet showing meanwhile.
    m_editor->prefill(qs(request.text));
    m_editor->setStyleSheet(
        "QPlainTextEdit { border: none; border-radius: 8px; padding: 6px;"
        " background: rgba(128, 128, 128, 26); }");
    column->addWidget(m_editor);

    // Shown only when the patterns of the text made more links than one
    // text may: the count then covers the first of them.
    m_boundRow = SheetStyle::symbolRow("exclamationmark.triangle.fill", QString(), Theme::bad(),
                                       true, "patternBound", this);
    m_boundLabel = m_boundRow->findChild<QLabel*>("patternBoundText");
    m_boundRow->hide();
    column->addWidget(m_boundRow);

    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(SheetStyle::symbolLabel("folder", 14, Theme::secondary(palette()), this));
    m_folderLabel = new ElidingLabel(Qt::ElideMiddle, this);
    m_folderLabel->setObjectName("folderPath");
    SheetStyle::callout(m_folderLabel);
    folderRow->addWidget(m_folderLabel, 1);
    auto* change = new QPushButton(qs(L("Đổi thư mục…")), this);
    change->setObjectName("changeFolder");
    change->setAutoDefault(false);
    SheetStyle::callout(change);
    connect(change, &QPushButton::clicked, this, &AddLinksSheet::pickFolder);
    folderRow->addWidget(change);
    column->addLayout(folderRow);

    auto* actions = new QHBoxLayout;
    m_count = new QLabel(this);
    m_count->setObjectName("countLabel");
    SheetStyle::callout(m_count);
    actions->addWidget(m_count);
    actions->addStretch(1);
    m_cancel = new QPushButton(qs(L("Huỷ")), this);
    m_cancel->setObjectName("cancelButton");
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(m_cancel);
    m_add = new QPushButton(this);
    m_add->setObjectName("addButton");
    m_add->setDefault(true);
    SheetStyle::prominent(m_add, Theme::violet());
    auto* spinnerRow = new QHBoxLayout(m_add);
    spinnerRow->setContentsMargins(10, 0, 10, 0);
    m_spinner = new QProgressBar(m_add);
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedHeight(6);
    m_spinner->hide();
    spinnerRow->addWidget(m_spinner);
    connect(m_add, &QPushButton::clicked, this, &AddLinksSheet::addLinks);
    actions->addWidget(m_add);
    column->addLayout(actions);

    // Return in the editor starts a new line; Ctrl+Return adds, as the
    // default button does from anywhere else in the sheet.
    auto* submit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    connect(submit, &QShortcut::activated, this, [this] {
        if (m_add->isEnabled()) {
            addLinks();
        }
    });

    m_parser = std::make_unique<BackgroundLinkParser>(
        m_background, &AddLinksSheet::parseText,
        [this](const BackgroundLinkParser::Ready& ready) { parsed(ready); });
    connect(m_editor, &QPlainTextEdit::textChanged, this, &AddLinksSheet::textEdited);
    connect(m_editor, &LinksEditor::pasteFinished, this, &AddLinksSheet::textEdited);
    showFolder();
    textEdited();
    refresh();
    m_editor->setFocus();
}

std::string AddLinksSheet::text() const {
    return m_editor->toPlainText().toStdString();
}

void AddLinksSheet::setText(const std::string& text) {
    m_editor->setPlainText(qs(text));
    m_editor->moveCursor(QTextCursor::End);
}

bool AddLinksSheet::counting() const {
    return m_editor->pasting() || m_shownGeneration != m_generation;
}

void AddLinksSheet::textEdited() {
    if (m_editor->pasting()) {
        return;  // the text is handed over once the last slice is in
    }
    // Handing the text over (a shared copy) is all a key costs here; the
    // count follows when its parse is done.
    m_generation = m_parser->parse(m_editor->currentText());
}

void AddLinksSheet::parsed(const BackgroundLinkParser::Ready& ready) {
    if (ready.generation != m_generation) {
        return;  // a newer text is being parsed
    }
    m_shownGeneration = ready.generation;
    m_links = ready.count;
    m_anyPattern = ready.anyPattern;
    m_patternBound = ready.patternBound;
    if (m_addWhenParsed) {
        m_addWhenParsed = false;
        startAdding();
        if (m_deleteWhenHandedOn) {
            deleteLater();
            return;
        }
    }
    refresh();
}

void AddLinksSheet::refresh() {
    const Labels labels = labelsFor(m_links);
    // Before the first count the label claims nothing either way.
    m_count->setText(m_shownGeneration == 0 ? QString() : qs(labels.count));
    SheetStyle::tint(m_count, labels.good ? Theme::good() : Theme::bad());
    if (m_patternBound > 0) {
        m_boundLabel->setText(qs(
            L("Các mẫu tải hàng loạt sinh quá nhiều link — chỉ lấy %@ link đầu.", m_patternBound)));
    }
    m_boundRow->setVisible(m_patternBound > 0);
    m_add->setText(m_busy ? QString() : qs(labels.button));
    m_add->setMinimumWidth(m_busy ? m_add->width() : 0);
    m_add->setEnabled(labels.enabled && !m_busy);
    m_spinner->setVisible(m_busy);
}

void AddLinksSheet::showFolder() {
    const std::filesystem::path shown = m_folder.value_or(m_manager.settings().downloadFolder);
    m_folderLabel->setFullText(QString::fromStdString(shown.string()));
}

void AddLinksSheet::pickFolder() {
    if (auto chosen = m_panels.chooseFolder(this, qs(L("Chọn")))) {
        m_folder = std::move(chosen);
        showFolder();
    }
}

void AddLinksSheet::addLinks() {
    if (m_busy) {
        return;
    }
    m_busy = true;
    // What is added is the text as it stands at the press (with the rest of
    // a paste still going in): nothing typed or cut after it counts.
    m_editor->setReadOnly(true);
    refresh();
    if (counting()) {
        m_addWhenParsed = true;  // the links of the text as it is now
        return;
    }
    startAdding();
}

void AddLinksSheet::done(int result) {
    if (m_addWhenParsed && testAttribute(Qt::WA_DeleteOnClose)) {
        // The parse that the add waits for is the sheet's own.
        setAttribute(Qt::WA_DeleteOnClose, false);
        m_deleteWhenHandedOn = true;
    }
    QDialog::done(result);
}

void AddLinksSheet::startAdding() {
    std::vector<Url> links = m_parser->takeLinks(m_generation).value_or(std::vector<Url>{});
    if (links.empty()) {
        // Pressed while a text without links was being parsed: nothing to
        // add, and the sheet stays for the user to go on.
        m_busy = false;
        refresh();
        return;
    }
    m_model.count(m_anyPattern ? UsageEvent::addBatch : UsageEvent::addPaste);
    // The sheet may be closed by the user while the links are added; the
    // adding goes on and its toast still tells the outcome.
    QPointer<AddLinksSheet> self(this);
    m_intake.add(std::move(links), m_folder, false, [self] {
        if (self) {
            self->accept();
        }
    });
}

}  // namespace kesto
