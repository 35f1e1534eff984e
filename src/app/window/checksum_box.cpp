/*
 * Shows two digests of one file and compares them with text the user pastes. The box has a fixed
 * title and a body that rebuild() throws away and makes again at each change of phase, from
 * whichever of m_result, m_progress and m_error is set. run() starts the hashing on a background
 * job, whose reports come back to the main thread through setProgress() and end in finish(). The
 * state must be changed before rebuild() is called, because the new body is chosen from it. Typing
 * in the pasted field then only updates the verdict line.
 */
#include "app/window/checksum_box.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/kit/q_text.h"
#include "app/kit/symbol_label.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/kit/wrap_text.h"
#include "app/model/desktop_services.h"
#include "core/model/localization.h"

namespace kesto {

ChecksumBox::ChecksumBox(std::filesystem::path file, BackgroundWork& work, DesktopServices& desktop,
                         QWidget* parent)
    : QFrame(parent), m_file(std::move(file)), m_work(work), m_desktop(desktop) {
    // The title made here lives as long as the box. Only the body under it is replaced, so
    // m_layout has to exist before the rebuild() at the end adds the first body to it.
    setObjectName(QStringLiteral("checksumBox"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(10, 10, 10, 10);
    m_layout->setSpacing(8);
    auto* title = new QWidget(this);
    auto* titleLayout = new QHBoxLayout(title);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(5);
    auto* shield = new QLabel(title);
    shield->setPixmap(
        Symbols::pixmap("checkmark.shield", 13, Theme::primary(palette()), devicePixelRatioF()));
    auto* titleText = new QLabel(qtext(L("Kiểm tra tệp nguyên vẹn")), title);
    titleText->setFont(Theme::font(11, QFont::Bold));
    titleLayout->addWidget(shield);
    titleLayout->addWidget(titleText, 1);
    m_layout->addWidget(title);
    rebuild();
}

// The members do the work. They go in reverse order of declaration, so the lifetime guard ends
// first, before the task and the widget pointers it protects.
ChecksumBox::~ChecksumBox() = default;

// The phase is derived, not stored. A result outranks progress, and a failed run has neither, so
// it reads as idle again and can be retried.
ChecksumBox::Phase ChecksumBox::phase() const {
    if (m_result) {
        return Phase::done;
    }
    return m_progress ? Phase::running : Phase::idle;
}

QString ChecksumBox::progressText() const {
    // Rounded down, so that 100 appears only when the whole file has been read: 0.999 gives 99.
    const int percent = static_cast<int>(std::floor(m_progress.value_or(0) * 100));
    return qtext(L("Đang tính mã… %@%%", percent));
}

// The field exists only while a result is shown, as rebuild() clears the pointer in the other
// phases. Both are checked because callers may ask in any phase.
std::optional<bool> ChecksumBox::verdict() const {
    if (!m_result || !m_expected) {
        return std::nullopt;
    }
    return Checksum::matches(m_expected->text().toStdString(), *m_result);
}

QString ChecksumBox::verdictText() const {
    // isHidden() is true only after an explicit hide, so the text is reported even when the window
    // around the box is not on screen.
    return m_verdict && !m_verdict->isHidden() ? m_verdict->text() : QString();
}

void ChecksumBox::run() {
    // One run at a time, and none after success. After a failure both are empty, so the button
    // starts a new run.
    if (m_result || m_progress) {
        return;
    }
    // Set before the rebuild below: an engaged value, even 0, is what selects the progress bar and
    // blocks a second run().
    m_progress = 0.0;
    m_hashing = m_work.run(
        [file = m_file, progressed = m_lifetime.guard([this](double value) {
            setProgress(value);
        })](BackgroundWork::Job& job) {
            // Hashing a large file should not compete with the interface.
            job.lowerPriority();
            // The box is touched only on the main thread, by reports that
            // do nothing once it has gone.
            auto progress = [&job, &progressed](double value) {
                // Both are copied into the posted call, since it may run after this function has
                // returned on the hashing thread.
                job.toMain([progressed, value] { progressed(value); });
            };
            return Checksum::hash(file, progress, job.stopToken());
        },
        [this](Checksum::Result result) { finish(std::move(result)); });
    rebuild();
    Q_EMIT phaseChanged();
}

void ChecksumBox::setProgress(double value) {
    // A report that arrives after finish() has reset the progress is dropped, so it cannot bring
    // the running phase back.
    if (!m_progress) {
        return;
    }
    m_progress = value;
    if (m_bar) {
        // The bar counts in thousandths and the text in whole percent: 0.4567 sets the bar to 456
        // and shows 45. The widgets are changed in place, as a rebuild for each report would be
        // wasteful.
        m_bar->setValue(static_cast<int>(std::floor(value * 1000)));
        m_barLabel->setText(progressText());
    }
}

void ChecksumBox::finish(Checksum::Result result) {
    if (result) {
        m_result = *result;
    } else {
        m_error = L("Không đọc được tệp: %@", result.error().message());
    }
    // Ends the running phase in both outcomes. It comes before the rebuild and the signal, so that
    // the new body and any listener see done, or idle with an error.
    m_progress.reset();
    rebuild();
    Q_EMIT phaseChanged();
}

// Needs a fresh m_body as the parent, so rebuild() calls it only after making one. The copy button
// keeps its own copy of the value and does not read m_result again.
QWidget* ChecksumBox::hashRow(const QString& label, const QString& value) {
    auto* row = new QWidget(m_body);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(label, row);
    name->setFont(Theme::font(10.5, QFont::Bold));
    QPalette secondary = name->palette();
    secondary.setColor(QPalette::WindowText, Theme::secondary(palette()));
    name->setPalette(secondary);
    // The same width in both rows lines the two digests up in one column.
    name->setFixedWidth(52);
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(10 * 0.75);
    // A 64-digit value has no space to break at: it wraps anywhere.
    auto* digits = new WrapText(value, mono, 3, row);
    auto* copy = new QToolButton(row);
    copy->setAutoRaise(true);
    copy->setIcon(
        QIcon(Symbols::pixmap("doc.on.doc", 13, Theme::secondary(palette()), devicePixelRatioF())));
    copy->setAccessibleName(qtext(L("Chép mã")));
    copy->setToolTip(qtext(L("Chép mã")));
    connect(copy, &QToolButton::clicked, this,
            [this, value] { m_desktop.setClipboardText(value.toStdString()); });
    layout->addWidget(name, 0, Qt::AlignTop);
    layout->addWidget(digits, 1, Qt::AlignTop);
    layout->addWidget(copy, 0, Qt::AlignTop);
    return row;
}

void ChecksumBox::rebuild() {
    // Deleting the body deletes its children and takes it out of m_layout. The pointers into it
    // are cleared at once, because the accessors and setProgress() use null to mean that the
    // widget is not part of this phase. On the first call m_body is null and the delete does
    // nothing.
    delete m_body;
    m_bar = nullptr;
    m_barLabel = nullptr;
    m_compute = nullptr;
    m_expected = nullptr;
    m_verdict = nullptr;
    m_body = new QWidget(this);
    auto* layout = new QVBoxLayout(m_body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    if (m_result) {
        layout->addWidget(hashRow(QStringLiteral("SHA-256"), qtext(m_result->sha256)));
        layout->addWidget(hashRow(QStringLiteral("MD5"), qtext(m_result->md5)));
        m_expected = new QLineEdit(m_body);
        m_expected->setPlaceholderText(qtext(L("Dán mã nhà phát hành công bố để so")));
        m_expected->setAccessibleName(m_expected->placeholderText());
        m_expected->setFont(Theme::caption());
        m_expected->setClearButtonEnabled(true);
        layout->addWidget(m_expected);
        m_verdict = new SymbolLabel("checkmark.seal.fill", {}, Theme::good(),
                                    Theme::font(11, QFont::Bold), m_body);
        m_verdict->hide();
        layout->addWidget(m_verdict);
        connect(m_expected, &QLineEdit::textChanged, this, [this] { updateVerdict(); });
    } else if (m_progress) {
        m_bar = new QProgressBar(m_body);
        m_bar->setRange(0, 1000);
        m_bar->setValue(static_cast<int>(std::floor(*m_progress * 1000)));
        m_bar->setTextVisible(false);
        m_bar->setMaximumHeight(6);
        m_barLabel = new QLabel(progressText(), m_body);
        m_barLabel->setFont(Theme::caption());
        layout->addWidget(m_bar);
        layout->addWidget(m_barLabel);
    } else {
        m_compute = new QPushButton(qtext(L("Tính mã SHA-256 / MD5")), m_body);
        m_compute->setFont(Theme::caption());
        connect(m_compute, &QPushButton::clicked, this, &ChecksumBox::run);
        auto* buttonRow = new QHBoxLayout;
        buttonRow->addWidget(m_compute);
        buttonRow->addStretch(1);
        layout->addLayout(buttonRow);
        // The error of a failed run stands below the button, which stays usable for another try.
        if (m_error) {
            auto* error = new QLabel(qtext(*m_error), m_body);
            error->setFont(Theme::caption());
            error->setWordWrap(true);
            QPalette bad = error->palette();
            bad.setColor(QPalette::WindowText, Theme::bad());
            error->setPalette(bad);
            layout->addWidget(error);
        }
    }
    m_layout->addWidget(m_body);
}

// The tint is drawn first, so that whatever QFrame paints lies on top of it.
void ChecksumBox::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::ink(palette(), 0.04));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
    QFrame::paintEvent(event);
}

// Runs on each edit of the pasted text. It is connected only where the field and the verdict label
// are created together, so m_verdict is set here. Without an answer the line is hidden rather than
// left showing the last one.
void ChecksumBox::updateVerdict() {
    const std::optional<bool> answer = verdict();
    if (!answer) {
        m_verdict->hide();
        return;
    }
    m_verdict->setContent(
        *answer ? "checkmark.seal.fill" : "xmark.octagon.fill",
        qtext(*answer ? L("Khớp — tệp nguyên vẹn, đúng bản gốc.")
                      : L("KHÔNG khớp — tệp có thể hỏng hoặc bị sửa. Nên tải lại.")),
        *answer ? Theme::good() : Theme::bad());
    m_verdict->show();
}

}  // namespace kesto
