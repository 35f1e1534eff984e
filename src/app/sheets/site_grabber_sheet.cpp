#include "app/sheets/site_grabber_sheet.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/kit/eliding_label.h"
#include "app/kit/file_badge.h"
#include "app/kit/theme.h"
#include "app/model/app_model.h"
#include "app/model/background_work.h"
#include "app/model/clipboard_watcher.h"
#include "app/model/desktop_services.h"
#include "app/model/model_parts.h"
#include "app/model/toasts.h"
#include "app/sheets/sheet_style.h"
#include "core/engine/download_manager.h"
#include "core/engine/link_batch.h"
#include "core/model/file_category.h"
#include "core/model/localization.h"
#include "core/support/executor.h"
#include "core/support/unicode.h"

namespace kesto {

using SheetStyle::qs;

// What one crawl came to; a stopped crawl still has what it found so far.
struct SiteGrabberSheet::Crawled {
    std::vector<SiteGrabber::Found> files;
    bool stopped = false;
    int pagesViewed = 0;
    std::optional<std::string> startError;
};

namespace {

// Adds the files, several probed at once, and tells the outcome once at the
// end.
void addFound(const ModelParts& parts, const std::vector<SiteGrabber::Found>& entries) {
    std::vector<LinkBatch::Link> batch;
    batch.reserve(entries.size());
    for (const SiteGrabber::Found& entry : entries) {
        batch.emplace_back(entry.url).sourcePage = entry.page;
    }
    auto outcome = std::make_shared<SiteGrabberSheet::Outcome>();
    LinkBatch::run(
        parts.executor, parts.manager, std::move(batch),
        [outcome](size_t, const AddResult& result) {
            switch (result.kind) {
                case AddResult::Kind::added:
                    ++outcome->added;
                    break;
                case AddResult::Kind::duplicate:
                    ++outcome->duplicates;
                    break;
                case AddResult::Kind::failed:
                    ++outcome->failed;
                    break;
            }
        },
        [model = QPointer<AppModel>(&parts.model), &toasts = parts.toasts, outcome] {
            if (model) {
                const Toast toast = SiteGrabberSheet::outcomeToast(*outcome);
                toasts.say(toast.kind, toast.text);
            }
        });
}

}  // namespace

std::set<std::string> SiteGrabberSheet::parseExtensions(const std::string& text) {
    std::set<std::string> extensions;
    std::string piece;
    auto flush = [&] {
        if (!piece.empty()) {
            extensions.insert(piece);
        }
        piece.clear();
    };
    for (const char c : unicode::lowercased(text)) {
        if (c == ',' || c == ';' || c == ' ') {
            flush();
        } else if (c != '.') {
            piece += c;
        }
    }
    flush();
    return extensions;
}

std::string SiteGrabberSheet::displayName(const Url& file) {
    std::string_view path = file.path();
    const size_t slash = path.rfind('/');
    const std::string raw(slash == std::string_view::npos ? path : path.substr(slash + 1));
    std::string decoded = percentDecode(raw);
    return unicode::isValidUtf8(decoded) ? decoded : raw;
}

Toast SiteGrabberSheet::outcomeToast(const Outcome& outcome) {
    Toast toast;
    if (outcome.duplicates == 0 && outcome.failed == 0) {
        toast.kind = Toast::Kind::ok;
        toast.text = L("Đã thêm %@ tệp từ website.", outcome.added);
        return toast;
    }
    toast.kind = outcome.failed > 0  ? Toast::Kind::error
                 : outcome.added > 0 ? Toast::Kind::ok
                                     : Toast::Kind::info;
    toast.text = L("Đã thêm %@ tệp từ website — %@ tệp đã có, %@ tệp lỗi.", outcome.added,
                   outcome.duplicates, outcome.failed);
    return toast;
}

SiteGrabberSheet::SiteGrabberSheet(const ModelParts& parts, QWidget* parent)
    : QDialog(parent), m_parts(parts), m_background(parts.background) {
    setObjectName("siteGrabberSheet");
    setWindowTitle(qs(L("Dò cả website")));
    setFixedWidth(600);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* symbol =
        SheetStyle::symbolLabel("point.3.connected.trianglepath.dotted", 24, Theme::violet(), this);
    header->addWidget(symbol, 0, Qt::AlignTop);
    auto* headings = new QVBoxLayout;
    headings->setSpacing(2);
    auto* title = new QLabel(qs(L("Dò cả website")), this);
    SheetStyle::title(title);
    headings->addWidget(title);
    auto* subtitle =
        new QLabel(qs(L("Đi theo các link trong trang, gom mọi tệp theo đuôi bạn chọn.")), this);
    SheetStyle::secondary(subtitle);
    headings->addWidget(subtitle);
    header->addLayout(headings, 1);
    column->addLayout(header);

    m_start = new QLineEdit(this);
    m_start->setObjectName("startField");
    m_start->setPlaceholderText(qs(L("https://vi-du.vn/thu-muc/")));
    m_start->setAccessibleName(qs(L("Địa chỉ trang bắt đầu dò")));
    m_start->setFixedWidth(560);
    if (const auto clipboard = ClipboardWatcher::firstURL(parts.desktop)) {
        m_start->setText(qs(clipboard->string()));
    }
    column->addWidget(m_start);

    auto* options = new QHBoxLayout;
    m_depth = new QSpinBox(this);
    m_depth->setObjectName("depthStepper");
    m_depth->setRange(0, 5);
    m_depth->setValue(1);
    // The stepper reads as one sentence: the number sits inside the text.
    auto showDepth = [this](int depth) {
        const QString sentence = qs(L("Đi sâu: %@ tầng", depth));
        const QString number = QString::number(depth);
        const qsizetype place = sentence.indexOf(number);
        m_depth->setPrefix(sentence.left(place));
        m_depth->setSuffix(sentence.mid(place + number.size()));
        m_depth->setAccessibleName(sentence);
    };
    showDepth(m_depth->value());
    connect(m_depth, &QSpinBox::valueChanged, this, showDepth);
    options->addWidget(m_depth);
    options->addStretch(1);
    m_sameHost = new QCheckBox(qs(L("Chỉ trong trang này")), this);
    m_sameHost->setObjectName("sameHostToggle");
    m_sameHost->setChecked(true);
    options->addWidget(m_sameHost);
    column->addLayout(options);

    auto* extensions = new QHBoxLayout;
    m_anyFile = new QCheckBox(qs(L("Mọi loại tệp")), this);
    m_anyFile->setObjectName("anyFileToggle");
    extensions->addWidget(m_anyFile);
    m_exts = new QLineEdit(qs("zip, pdf, mp4, mp3, jpg, png, dmg"), this);
    m_exts->setObjectName("extensionsField");
    m_exts->setPlaceholderText(qs(L("Đuôi tệp, cách nhau dấu phẩy")));
    m_exts->setAccessibleName(qs(L("Đuôi tệp, cách nhau dấu phẩy")));
    extensions->addWidget(m_exts, 1);
    column->addLayout(extensions);

    m_progressRow = new QWidget(this);
    auto* progress = new QHBoxLayout(m_progressRow);
    progress->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(m_progressRow);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 6);
    progress->addWidget(spinner);
    m_progressText = new QLabel(m_progressRow);
    m_progressText->setObjectName("progressText");
    SheetStyle::callout(m_progressText);
    progress->addWidget(m_progressText);
    progress->addStretch(1);
    column->addWidget(m_progressRow);

    m_failureRow = SheetStyle::symbolRow("exclamationmark.triangle.fill", QString(), Theme::bad(),
                                         false, "failureRow", this);
    m_failureRow->setFixedWidth(560);
    m_failureLabel = m_failureRow->findChild<QLabel*>("failureRowText");
    column->addWidget(m_failureRow);

    m_summaryRow = new QWidget(this);
    auto* summary = new QHBoxLayout(m_summaryRow);
    summary->setContentsMargins(0, 0, 0, 0);
    m_summary = new QLabel(m_summaryRow);
    m_summary->setObjectName("summaryText");
    SheetStyle::callout(m_summary);
    QFont bold = m_summary->font();
    bold.setBold(true);
    m_summary->setFont(bold);
    summary->addWidget(m_summary);
    m_pagesText = new QLabel(m_summaryRow);
    m_pagesText->setObjectName("pagesText");
    SheetStyle::callout(m_pagesText);
    SheetStyle::secondary(m_pagesText);
    summary->addWidget(m_pagesText);
    summary->addStretch(1);
    auto linkButton = [this](const std::string& text, const char* name) {
        auto* button = SheetStyle::linkButton(qs(text), m_summaryRow);
        button->setObjectName(name);
        return button;
    };
    m_again = linkButton(L("Dò lại"), "againButton");
    connect(m_again, &QPushButton::clicked, this, &SiteGrabberSheet::run);
    summary->addWidget(m_again);
    m_all = linkButton(L("Chọn hết"), "allButton");
    connect(m_all, &QPushButton::clicked, this, &SiteGrabberSheet::pickAll);
    summary->addWidget(m_all);
    m_none = linkButton(L("Bỏ chọn"), "noneButton");
    connect(m_none, &QPushButton::clicked, this, &SiteGrabberSheet::pickNone);
    summary->addWidget(m_none);
    column->addWidget(m_summaryRow);

    m_list = new QListWidget(this);
    m_list->setObjectName("foundList");
    m_list->setMinimumHeight(200);
    m_list->setFixedWidth(560);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    column->addWidget(m_list);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton(qs(L("Đóng")), this);
    close->setObjectName("closeButton");
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(close);
    m_main = new QPushButton(this);
    m_main->setObjectName("mainButton");
    m_main->setAutoDefault(false);
    connect(m_main, &QPushButton::clicked, this, &SiteGrabberSheet::mainAction);
    buttons->addWidget(m_main);
    column->addLayout(buttons);

    connect(m_start, &QLineEdit::textChanged, this, &SiteGrabberSheet::refresh);
    connect(m_anyFile, &QCheckBox::toggled, this, &SiteGrabberSheet::refresh);
    // Closing (Close, Escape) stops a running crawl; its late result is dropped.
    connect(this, &QDialog::finished, this, [this] { m_crawl.cancel(); });
    refresh();
}

SiteGrabberSheet::~SiteGrabberSheet() = default;

bool SiteGrabberSheet::startIsValid() const {
    const auto url = Url::parse(m_start->text().toStdString());
    return url && !url->host().empty();
}

void SiteGrabberSheet::run() {
    const auto start = Url::parse(unicode::trimHorizontalSpace(m_start->text().toStdString()));
    if (!start) {
        return;
    }
    m_found.clear();
    m_picked.clear();
    m_pages = 0;
    m_foundSoFar = 0;
    m_done = false;
    m_stopped = false;
    m_failure.reset();

    SiteGrabber::Options options;
    options.depth = m_depth->value();
    options.sameHostOnly = m_sameHost->isChecked();
    if (!m_anyFile->isChecked()) {
        options.extensions = parseExtensions(m_exts->text().toStdString());
    }
    options.maxPages = 200;

    // A crawl still out is cancelled by the new one replacing it. It waits
    // on the site's pages, so it runs on the lane for waiting work.
    m_crawl = m_background.runWaiting(
        [start = *start, options = std::move(options),
         progressed = m_lifetime.guard([this](int pagesViewed, int filesFound) {
             progressed(pagesViewed, filesFound);
         })](BackgroundWork::Job& job) {
            SiteGrabber grabber;
            // The sheet is touched only on the main thread, by reports that
            // do nothing once it has gone.
            auto progress = [&job, &progressed](int pagesViewed, int filesFound) {
                job.toMain(
                    [progressed, pagesViewed, filesFound] { progressed(pagesViewed, filesFound); });
            };
            Crawled crawled;
            crawled.files = grabber.grab(start, options, progress, job.stopToken());
            crawled.stopped = job.stopRequested();
            crawled.pagesViewed = grabber.pagesViewed();
            crawled.startError = grabber.startError();
            return crawled;
        },
        [this](Crawled crawled) { finished(std::move(crawled)); });
    refresh();
}

void SiteGrabberSheet::progressed(int pagesViewed, int filesFound) {
    m_pages = pagesViewed;
    m_foundSoFar = filesFound;
    refresh();
}

void SiteGrabberSheet::finished(Crawled crawled) {
    m_pages = crawled.pagesViewed;
    m_failure = crawled.stopped ? std::nullopt : std::move(crawled.startError);
    m_found = std::move(crawled.files);
    m_picked.clear();
    for (const auto& entry : m_found) {
        m_picked.insert(entry.url.string());
    }
    m_foundSoFar = static_cast<int>(m_found.size());
    m_done = true;
    rebuildList();
    refresh();
}

void SiteGrabberSheet::mainAction() {
    if (!m_picked.empty()) {
        addPicked();
    } else if (running()) {
        stop();
    } else if (startIsValid()) {
        run();
    }
}

void SiteGrabberSheet::stop() {
    if (!running()) {
        return;
    }
    m_crawl.stop();
    m_stopped = true;
    refresh();
}

void SiteGrabberSheet::addPicked() {
    std::vector<SiteGrabber::Found> entries;
    for (const auto& entry : m_found) {
        if (m_picked.contains(entry.url.string())) {
            entries.push_back(entry);
        }
    }
    if (entries.empty()) {
        return;
    }
    m_parts.model.count(UsageEvent::addGrabber);
    addFound(m_parts, entries);
    accept();
}

void SiteGrabberSheet::pickAll() {
    for (const auto& entry : m_found) {
        m_picked.insert(entry.url.string());
    }
    rebuildList();
    refresh();
}

void SiteGrabberSheet::pickNone() {
    m_picked.clear();
    rebuildList();
    refresh();
}

void SiteGrabberSheet::setPicked(const Url& file, bool picked) {
    if (picked) {
        m_picked.insert(file.string());
    } else {
        m_picked.erase(file.string());
    }
    refresh();
}

QString SiteGrabberSheet::summaryText() const {
    if (!m_found.empty()) {
        return qs(m_stopped
                      ? L("Đã dừng · thấy %@ tệp · đã chọn %@", m_found.size(), m_picked.size())
                      : L("Thấy %@ tệp · đã chọn %@", m_found.size(), m_picked.size()));
    }
    return qs(m_stopped ? L("Đã dừng dò — chưa thấy tệp nào khớp.")
                        : L("Không thấy tệp nào khớp."));
}

QString SiteGrabberSheet::mainButtonText() const {
    if (!m_picked.empty()) {
        return qs(L("Tải %@ tệp", m_picked.size()));
    }
    return qs(running() ? L("Dừng dò") : L("Bắt đầu dò"));
}

void SiteGrabberSheet::rebuildList() {
    m_list->clear();
    for (const auto& entry : m_found) {
        auto* item = new QListWidgetItem(m_list);
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(6, 2, 6, 2);
        auto* check = new QCheckBox(row);
        check->setChecked(m_picked.contains(entry.url.string()));
        const Url file = entry.url;
        connect(check, &QCheckBox::toggled, this, [this, file](bool on) { setPicked(file, on); });
        line->addWidget(check);
        line->addWidget(new FileBadge(FileCategory::from(entry.url.lastPathComponent()),
                                      qs(entry.url.pathExtension()).toUpper(), 22, row));
        auto* name = new ElidingLabel(Qt::ElideMiddle, row);
        name->setFullText(qs(displayName(entry.url)));
        line->addWidget(name, 3);
        auto* page = new ElidingLabel(Qt::ElideLeft, row);
        page->setFullText(qs(L("trên %@", entry.page.host() + entry.page.path())));
        page->setHelp(qs(entry.page.string()));
        page->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        SheetStyle::caption(page);
        SheetStyle::secondary(page);
        line->addWidget(page, 2);
        item->setSizeHint(QSize(0, 30));
        m_list->setItemWidget(item, row);
    }
}

void SiteGrabberSheet::refresh() {
    const bool running = this->running();
    m_exts->setEnabled(!m_anyFile->isChecked());
    m_progressRow->setVisible(running);
    m_progressText->setText(qs(L("Đã xem %@ trang · thấy %@ tệp", m_pages, m_foundSoFar)));
    m_failureRow->setVisible(m_failure.has_value());
    m_failureLabel->setText(m_failure ? qs(*m_failure) : QString());
    const bool results = !m_failure && (!m_found.empty() || m_done);
    m_summaryRow->setVisible(results);
    m_list->setVisible(results);
    m_summary->setText(summaryText());
    m_pagesText->setVisible(!running);
    m_pagesText->setText(qs(L("· đã xem %@ trang", m_pages)));
    const bool valid = startIsValid();
    m_again->setVisible(!running);
    m_again->setEnabled(valid);
    m_all->setVisible(!m_found.empty());
    m_none->setVisible(!m_found.empty());

    m_main->setText(mainButtonText());
    const bool adding = !m_picked.empty();
    SheetStyle::prominent(m_main, adding ? Theme::violet() : Theme::indigo());
    m_main->setDefault(adding);
    m_main->setEnabled(adding || running || valid);
}

}  // namespace kesto
