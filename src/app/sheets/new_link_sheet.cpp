/*
 * Asks for a fresh link for a download whose old one has expired, and hands it to the intake so
 * the download can go on. The sheet keeps the item's id and its own state in `m_busy` and
 * `m_error`; `refresh` derives what the widgets show from these, the field and the item. It runs
 * after edits, item changes and each step of a submission. `submit` sends the text and waits for a
 * callback, which either closes the sheet or brings back a message to show.
 */
#include "app/sheets/new_link_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/kit/fmt.h"
#include "app/kit/theme.h"
#include "app/model/app_model.h"
#include "app/model/clipboard_watcher.h"
#include "app/model/desktop_services.h"
#include "app/model/intake.h"
#include "app/model/model_parts.h"
#include "app/sheets/sheet_style.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {

using SheetStyle::qs;

namespace {

// Only web pages are handed to the browser: a stored page of another scheme
// could open a local file or start another program.
std::optional<Url> openablePage(const DownloadItem* item) {
    // `item` is null when the manager no longer has the download. An item without a page and one
    // with a page of another scheme give the same empty answer.
    if (!item || !item->sourcePage || !item->sourcePage->isHttp()) {
        return std::nullopt;
    }
    return item->sourcePage;
}

}  // namespace

NewLinkSheet::NewLinkSheet(const ModelParts& parts, const Uuid& id, QWidget* parent)
    : QDialog(parent),
      m_manager(parts.manager),
      m_desktop(parts.desktop),
      m_intake(parts.intake),
      m_id(id) {
    setObjectName("newLinkSheet");
    setWindowTitle(qs(L("Lấy link mới để tải tiếp")));
    setFixedWidth(500);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    // Ties the sheet's size to its content, so it grows and shrinks as `refresh` shows or hides
    // rows.
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* title = new QLabel(qs(L("Lấy link mới để tải tiếp")), this);
    SheetStyle::title(title);
    column->addWidget(title);

    m_note = SheetStyle::symbolRow(
        "sparkles",
        qs(L("Tiện ích trình duyệt sẽ tự mở lại trang gốc để bắt link mới (khoảng 30 giây). Nếu "
             "trang cần bấm nút tải, bạn bấm lại nút đó — app tự nhận.")),
        Theme::violet(), false, "extensionNote", this);
    // 460 is the sheet's 500 less the 20 margin on both sides; the other full-width rows use the
    // same figure.
    m_note->setFixedWidth(460);
    column->addWidget(m_note);

    m_explanation = SheetStyle::wrappingLabel(QString(), this);
    m_explanation->setObjectName("explanation");
    m_explanation->setFixedWidth(460);
    SheetStyle::secondary(m_explanation);
    column->addWidget(m_explanation);

    m_openPage = new QPushButton(qs(L("Mở trang gốc")), this);
    m_openPage->setObjectName("openPageButton");
    // Keeps Return from pressing this button when it has the focus; Return is meant for the submit
    // button, the sheet's default.
    m_openPage->setAutoDefault(false);
    connect(m_openPage, &QPushButton::clicked, this, &NewLinkSheet::openSourcePage);
    column->addWidget(m_openPage, 0, Qt::AlignLeft);

    m_field = new QLineEdit(this);
    m_field->setObjectName("linkField");
    m_field->setPlaceholderText(QString::fromUtf8("https://…"));
    m_field->setAccessibleName(qs(L("Link tải")));
    m_field->setFixedWidth(460);
    const std::vector<Url> found = ClipboardWatcher::currentURLs(parts.desktop);
    if (!found.empty()) {
        // Offers the first link on the clipboard. The field's signals are not connected yet, so it
        // is the `refresh` at the end of the constructor that enables the submit button for it.
        m_field->setText(qs(found.front().string()));
    }
    column->addWidget(m_field);

    m_errorRow = SheetStyle::symbolRow("exclamationmark.triangle.fill", QString(), Theme::bad(),
                                       false, "errorRow", this);
    m_errorRow->setFixedWidth(460);
    m_errorLabel = m_errorRow->findChild<QLabel*>("errorRowText");
    column->addWidget(m_errorRow);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* cancel = new QPushButton(qs(L("Huỷ")), this);
    cancel->setObjectName("cancelButton");
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(cancel);
    m_submit = new QPushButton(qs(L("Tải tiếp")), this);
    m_submit->setObjectName("submitButton");
    m_submit->setDefault(true);
    SheetStyle::prominent(m_submit, Theme::violet());
    auto* spinnerRow = new QHBoxLayout(m_submit);
    spinnerRow->setContentsMargins(10, 0, 10, 0);
    m_spinner = new QProgressBar(m_submit);
    // A range from 0 to 0 makes the bar show activity without a percentage.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedHeight(6);
    m_spinner->hide();
    spinnerRow->addWidget(m_spinner);
    connect(m_submit, &QPushButton::clicked, this, &NewLinkSheet::submit);
    actions->addWidget(m_submit);
    column->addLayout(actions);

    connect(m_field, &QLineEdit::textChanged, this, &NewLinkSheet::refresh);
    connect(m_field, &QLineEdit::returnPressed, this, [this] {
        if (m_submit->isEnabled()) {
            submit();
        }
    });
    connect(&parts.model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        // The kept bytes and the source page come from the item, so they are read again when the
        // list changes.
        if (field == DownloadManager::Field::items) {
            refresh();
        }
    });
    refresh();
}

// Looks the item up by id on each call instead of holding a pointer, which could dangle once the
// list changes. Callers must expect null.
const DownloadItem* NewLinkSheet::item() const {
    return m_manager.find(m_id);
}

std::string NewLinkSheet::text() const {
    return m_field->text().toStdString();
}

void NewLinkSheet::setText(const std::string& text) {
    m_field->setText(qs(text));
}

void NewLinkSheet::refresh() {
    const DownloadItem* current = item();
    // The note shows for a stored page of any scheme, while the button needs one that may be
    // opened.
    const bool hasPage = current && current->sourcePage.has_value();
    m_note->setVisible(hasPage);
    m_openPage->setVisible(openablePage(current).has_value());
    const int64_t kept = current ? current->downloadedBytes() : 0;
    m_explanation->setText(
        qs(L("Link cũ đã hết hạn. Mở lại trang gốc, bấm tải lại để có link mới, chép rồi dán vào "
             "đây. Phần đã tải (%@) được giữ nguyên.",
             Fmt::bytes(kept))));
    m_errorRow->setVisible(m_error.has_value());
    m_errorLabel->setText(m_error ? qs(*m_error) : QString());
    m_submit->setText(m_busy ? QString() : qs(L("Tải tiếp")));
    // The text makes way for the spinner, and an empty button would shrink. Its present width is
    // held as the minimum until the answer comes.
    m_submit->setMinimumWidth(m_busy ? m_submit->width() : 0);
    // Only an empty field disables it: blanks are sent and answered.
    m_submit->setEnabled(!m_field->text().isEmpty() && !m_busy);
    m_spinner->setVisible(m_busy);
}

void NewLinkSheet::submit() {
    // One press of Return can arrive both from the field and through the default button; the flag
    // lets a single request run at a time.
    if (m_busy) {
        return;
    }
    // Set before the request goes out, so that an answer that comes at once finds the flag to
    // clear.
    m_busy = true;
    m_error.reset();
    refresh();
    // Cancel stays usable during the wait, so the sheet may be gone when the answer comes.
    QPointer<NewLinkSheet> self(this);
    m_intake.replaceLink(m_id, text(), [self](std::optional<std::string> message) {
        if (!self) {
            return;
        }
        // A message means the link was not taken: the sheet stays open with the typed text so that
        // it can be corrected. No message means success.
        if (message) {
            self->m_error = std::move(message);
            self->m_busy = false;
            self->refresh();
            return;
        }
        self->accept();
    });
}

void NewLinkSheet::openSourcePage() {
    // The page is looked up again at the click, since the item may have changed or gone after the
    // button was shown.
    if (auto page = openablePage(item())) {
        m_desktop.openUrl(page->string());
    }
}

}  // namespace kesto
