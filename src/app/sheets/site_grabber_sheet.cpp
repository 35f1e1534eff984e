/*
 * Runs a web crawl off the main thread and lets the user pick which of the files found are
 * downloaded. run() copies the options out of the widgets into a background job; counts come back
 * through progressed() and the result through finished(), which fills m_files. The stage the
 * dialog is in follows from m_crawl, m_done, m_stopped, m_failure and the picks, and refresh()
 * turns these into rows, texts and enabled buttons, so it has to run after they change.
 * addPicked() moves the picked files into a batch that needs nothing from the dialog, which then
 * closes.
 */
#include "app/sheets/site_grabber_sheet.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/kit/theme.h"
#include "app/model/app_model.h"
#include "app/model/clipboard_watcher.h"
#include "app/model/desktop_services.h"
#include "app/model/model_parts.h"
#include "app/model/toasts.h"
#include "app/sheets/found_file_delegate.h"
#include "app/sheets/found_files_model.h"
#include "app/sheets/sheet_style.h"
#include "core/engine/download_manager.h"
#include "core/engine/link_batch.h"
#include "core/intake/site_grabber.h"
#include "core/model/localization.h"
#include "core/support/background_work.h"
#include "core/support/executor.h"
#include "core/support/unicode.h"

namespace kesto {

using SheetStyle::qs;

// What one crawl came to; a stopped crawl still has what it found so far.
struct SiteGrabberSheet::Crawled {
    // Ready to add: made on the crawl's thread, so that adding them later
    // builds nothing on the main thread.
    std::vector<AddRequest> files;
    // Read from the job's stop flag once the crawl has returned; finished() then drops startError.
    bool stopped = false;
    int pagesViewed = 0;
    // Text for the failure row; while it is set, refresh() hides the summary and the list.
    std::optional<std::string> startError;
};

namespace {

// Adds the files, several probed at once, and tells the outcome once at the
// end.
std::vector<AddRequest> toLinks(std::vector<SiteGrabber::Found> found) {
    std::vector<AddRequest> links;
    links.reserve(found.size());
    for (SiteGrabber::Found& entry : found) {
        // emplace_back returns the new element, so the page is set on the very request just built
        // from the URL. Both strings are moved out, which is fine because `found` was passed by
        // value.
        links.emplace_back(std::move(entry.url)).sourcePage = std::move(entry.page);
    }
    return links;
}

// Starts the batch with callbacks that hold nothing of the sheet, since addPicked() closes it
// right after this call.
void addFound(const ModelParts& parts, std::vector<AddRequest> batch) {
    // Shared by both callbacks: the first counts each result, the second reads the totals. Shared
    // ownership keeps the counts alive after this function returns.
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

// Gathers characters into `piece` and stores it at each separator. ".ZIP, tar.gz;;pdf" gives
// "zip", "targz" and "pdf": a dot is dropped wherever it stands and does not split, and the empty
// piece between the semicolons is skipped. Duplicates merge in the set, and an empty text gives an
// empty set.
std::set<std::string> SiteGrabberSheet::parseExtensions(const std::string& text) {
    std::set<std::string> extensions;
    std::string piece;
    auto flush = [&] {
        if (!piece.empty()) {
            extensions.insert(piece);
        }
        piece.clear();
    };
    // Going byte by byte is fine for UTF-8, because the separators and the dot are ASCII and
    // cannot occur inside a multi-byte character.
    for (const char c : unicode::lowercased(text)) {
        if (c == ',' || c == ';' || c == ' ') {
            flush();
        } else if (c != '.') {
            piece += c;
        }
    }
    // The last piece has no separator after it, so it has to be stored here.
    flush();
    return extensions;
}

// Uses the short sentence when every file was added, otherwise the one with all three counts.
Toast SiteGrabberSheet::outcomeToast(const Outcome& outcome) {
    Toast toast;
    if (outcome.duplicates == 0 && outcome.failed == 0) {
        toast.kind = Toast::Kind::ok;
        toast.text = L("Đã thêm %@ tệp từ website.", outcome.added);
        return toast;
    }
    // One failure makes it an error even if other files were added. Without failures, 3 added and
    // 1 duplicate is ok, while 0 added and 2 duplicates is just information.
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
    // Keeps the dialog at its layout's size hint, so it grows and shrinks as refresh() shows and
    // hides rows.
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
    // The 600 of the dialog less the two side margins of 20. As the layout sets the dialog's size,
    // fields of this width are what hold it at 600.
    m_start->setFixedWidth(560);
    // Offers a link from the clipboard as the start address; without one the field stays empty and
    // shows its placeholder.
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
        // Builds the whole translated sentence first and then cuts it around the number, so a
        // translation may place the number anywhere. For depth 1, "Đi sâu: 1 tầng" gives the
        // prefix "Đi sâu: " and the suffix " tầng".
        const QString sentence = qs(L("Đi sâu: %@ tầng", depth));
        const QString number = QString::number(depth);
        const qsizetype place = sentence.indexOf(number);
        m_depth->setPrefix(sentence.left(place));
        m_depth->setSuffix(sentence.mid(place + number.size()));
        m_depth->setAccessibleName(sentence);
    };
    // The value was set before the signal is connected, so the first sentence has to be made by
    // hand.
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
    // An empty range makes the bar a busy indicator, as the number of pages to come is not known.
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
    // Found by object name, so the name has to match the one symbolRow() gives the text of a row
    // called "failureRow". refresh() writes to this label without a null check.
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

    m_files = new FoundFilesModel(this);
    m_list = new QListView(this);
    m_list->setObjectName("foundList");
    m_list->setAccessibleName(qs(L("Tệp tìm thấy")));
    m_list->setMinimumHeight(200);
    m_list->setFixedWidth(560);
    // What is picked is kept in FoundFilesModel, so the view's own selection is switched off to
    // avoid a second, competing one.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    // Every row is as tall as the next: the view places tens of thousands of
    // them without measuring each.
    m_list->setUniformItemSizes(true);
    // Makes the viewport repaint as the mouse enters and leaves, which it would not do by itself.
    m_list->viewport()->setAttribute(Qt::WA_Hover);
    // A view does not take ownership of its delegate; the list as parent is what deletes it.
    m_list->setItemDelegate(new FoundFileDelegate(m_list));
    m_list->setModel(m_files);
    column->addWidget(m_list);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton(qs(L("Đóng")), this);
    close->setObjectName("closeButton");
    // Push buttons in a dialog are auto-default unless told otherwise, and Return could then press
    // Close. Which button Return presses is left to setDefault() in refresh().
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(close);
    m_main = new QPushButton(this);
    m_main->setObjectName("mainButton");
    m_main->setAutoDefault(false);
    connect(m_main, &QPushButton::clicked, this, &SiteGrabberSheet::mainAction);
    buttons->addWidget(m_main);
    column->addLayout(buttons);

    // Connected once all widgets exist, because refresh() uses m_files, m_main and the rows
    // without null checks. Text and values set earlier are covered by the refresh() below.
    connect(m_start, &QLineEdit::textChanged, this, &SiteGrabberSheet::refresh);
    // The filter sees Return before the line edit does, and so before the dialog can pass it to
    // the default button.
    m_start->installEventFilter(this);
    connect(m_files, &FoundFilesModel::pickedChanged, this, &SiteGrabberSheet::refresh);
    connect(m_anyFile, &QCheckBox::toggled, this, &SiteGrabberSheet::refresh);
    // Closing (Close, Escape) stops a running crawl; its late result is dropped.
    connect(this, &QDialog::finished, this, [this] { m_crawl.cancel(); });
    refresh();
}

// Members are destroyed in reverse order, so m_lifetime, declared last, goes first: progress
// reports are cut off before the fields they write to are gone.
SiteGrabberSheet::~SiteGrabberSheet() = default;

// Refers to the model's own storage, so it should not be held across run(), finished() or
// addPicked(), which replace or take the files.
const std::vector<AddRequest>& SiteGrabberSheet::found() const {
    return m_files->files();
}

size_t SiteGrabberSheet::pickedCount() const {
    return m_files->pickedCount();
}

// Returning true swallows the key; returning false lets the line edit, and after it the dialog,
// handle it as usual.
bool SiteGrabberSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_start || event->type() != QEvent::KeyPress) {
        return QDialog::eventFilter(watched, event);
    }
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter) {
        return false;
    }
    // Return in the address crawls it while nothing is picked, or when it
    // is no longer the address the picked files came from: those are never
    // what a new address asks for. Only with the files of this address
    // picked does it go on to the default button, which adds them.
    if (pickedCount() > 0 && !startChanged()) {
        return false;
    }
    if (!running() && startIsValid()) {
        run();
    }
    // Swallowed also while a crawl is out or the address is not valid, so that Return does nothing
    // then.
    return true;
}

// Compares the raw text, so an added space counts as a change and typing the old address back
// undoes it.
bool SiteGrabberSheet::startChanged() const {
    return m_start->text() != m_crawledStart;
}

// Asks for a host as well, since a text can parse as a URL without naming a site to crawl.
bool SiteGrabberSheet::startIsValid() const {
    const auto url = Url::parse(m_start->text().toStdString());
    return url && !url->host().empty();
}

// Clears what the last crawl left, copies the options and starts the job. The old files and their
// picks go at once, so the main button turns from adding to stopping.
void SiteGrabberSheet::run() {
    const auto start = Url::parse(unicode::trimHorizontalSpace(m_start->text().toStdString()));
    if (!start) {
        return;
    }
    m_pages = 0;
    m_foundSoFar = 0;
    m_done = false;
    m_stopped = false;
    m_failure.reset();
    m_files->setFiles({});
    // Kept untrimmed, because startChanged() compares it with the field's text as it stands.
    m_crawledStart = m_start->text();

    // Filled here on the main thread and moved into the job, which must not read widgets from its
    // own thread.
    SiteGrabber::Options options;
    options.depth = m_depth->value();
    options.sameHostOnly = m_sameHost->isChecked();
    // With any file type wanted, the typed list is ignored and the set keeps its default.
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
                // `progressed` is copied into the report, which may run after the job has ended.
                // `progress` itself can hold references, since grab() uses it before returning.
                job.toMain(
                    [progressed, pagesViewed, filesFound] { progressed(pagesViewed, filesFound); });
            };
            Crawled crawled;
            // Comes first: the stop flag, the page count and the start error read below describe
            // the crawl once it is over.
            crawled.files = toLinks(grabber.grab(start, options, progress, job.stopToken()));
            crawled.stopped = job.stopRequested();
            crawled.pagesViewed = grabber.pagesViewed();
            crawled.startError = grabber.startError();
            return crawled;
        },
        [this](Crawled crawled) { finished(std::move(crawled)); });
    // Has to follow the assignment to m_crawl, because running() asks that task whether a crawl is
    // out.
    refresh();
}

void SiteGrabberSheet::progressed(int pagesViewed, int filesFound) {
    m_pages = pagesViewed;
    m_foundSoFar = filesFound;
    refresh();
}

// Takes the result of a crawl that ended by itself or through stop(); files found before a stop
// are listed too.
void SiteGrabberSheet::finished(Crawled crawled) {
    m_pages = crawled.pagesViewed;
    // An error that comes with a stop is not shown, since the user ended the crawl.
    m_failure = crawled.stopped ? std::nullopt : std::move(crawled.startError);
    // Counted before the files are moved into the model below.
    m_foundSoFar = static_cast<int>(crawled.files.size());
    m_done = true;
    m_files->setFiles(std::move(crawled.files));
    refresh();
}

// Tests its cases in the same order as mainButtonText(), so that the button does what it says. A
// change to one needs the same change in the other.
void SiteGrabberSheet::mainAction() {
    if (pickedCount() > 0) {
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
    // Unlike the cancel() used on closing, this lets the job return what it has, which still
    // arrives in finished().
    m_crawl.stop();
    m_stopped = true;
    refresh();
}

void SiteGrabberSheet::addPicked() {
    if (pickedCount() == 0) {
        return;
    }
    // Counts one use for the whole batch, however many files are picked.
    m_parts.model.count(UsageEvent::addGrabber);
    // The sheet closes now: its files go to the batch without a copy.
    addFound(m_parts, m_files->takePicked());
    accept();
}

void SiteGrabberSheet::pickAll() {
    m_files->pickAll();
}

void SiteGrabberSheet::pickNone() {
    m_files->pickNone();
}

// With 12 files found and 3 picked it names both numbers. With none found, a stopped crawl says
// nothing matched so far, as the rest of the site was not looked at.
QString SiteGrabberSheet::summaryText() const {
    const size_t found = m_files->files().size();
    if (found > 0) {
        return qs(m_stopped ? L("Đã dừng · thấy %@ tệp · đã chọn %@", found, pickedCount())
                            : L("Thấy %@ tệp · đã chọn %@", found, pickedCount()));
    }
    return qs(m_stopped ? L("Đã dừng dò — chưa thấy tệp nào khớp.")
                        : L("Không thấy tệp nào khớp."));
}

QString SiteGrabberSheet::mainButtonText() const {
    if (pickedCount() > 0) {
        return qs(L("Tải %@ tệp", pickedCount()));
    }
    return qs(running() ? L("Dừng dò") : L("Bắt đầu dò"));
}

// Sets every changing part of the sheet from the current state, so it can be called at any time
// and repeated without harm.
void SiteGrabberSheet::refresh() {
    // The local hides the method of the same name, hence the explicit `this`.
    const bool running = this->running();
    m_exts->setEnabled(!m_anyFile->isChecked());
    m_progressRow->setVisible(running);
    m_progressText->setText(qs(L("Đã xem %@ trang · thấy %@ tệp", m_pages, m_foundSoFar)));
    m_failureRow->setVisible(m_failure.has_value());
    m_failureLabel->setText(m_failure ? qs(*m_failure) : QString());
    const bool anyFound = !m_files->files().empty();
    // During a crawl the list is empty and m_done false, so the results stay hidden. After a crawl
    // without matches m_done alone shows the row that says so.
    const bool results = !m_failure && (anyFound || m_done);
    m_summaryRow->setVisible(results);
    m_list->setVisible(results);
    m_summary->setText(summaryText());
    m_pagesText->setVisible(!running);
    m_pagesText->setText(qs(L("· đã xem %@ trang", m_pages)));
    const bool valid = startIsValid();
    m_again->setVisible(!running);
    m_again->setEnabled(valid);
    m_all->setVisible(anyFound);
    m_none->setVisible(anyFound);

    m_main->setText(mainButtonText());
    const bool adding = pickedCount() > 0;
    SheetStyle::prominent(m_main, adding ? Theme::violet() : Theme::indigo());
    // Default just while files are picked, so Return in another field does not start or stop a
    // crawl.
    m_main->setDefault(adding);
    // A running crawl keeps the button enabled even if the address is edited into something
    // invalid, so it can still be stopped.
    m_main->setEnabled(adding || running || valid);
}

}  // namespace kesto
