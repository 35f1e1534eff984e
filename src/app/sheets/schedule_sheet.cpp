/*
 * Edits the daily download schedule and the action for when everything is done. Each control
 * writes its change to the manager's settings at once, so there is nothing to save or cancel at
 * the end. In the other direction, sync copies the settings into the controls and decides which
 * rows are visible; it runs once after construction and again whenever the model reports a
 * settings change. Signals are blocked during that copy so that it does not come back as an edit.
 */
#include "app/sheets/schedule_sheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>

#include "app/kit/prominent_button.h"
#include "app/kit/q_text.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/kit/when_done_options.h"
#include "app/model/app_model.h"
#include "app/model/model_parts.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {

namespace {

QLabel* symbolLabel(std::string_view name, int side, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The pixmap is drawn at the parent's pixel ratio so that it stays sharp on dense screens,
    // while the label keeps its logical size.
    label->setPixmap(Symbols::pixmap(name, side, color, parent->devicePixelRatioF()));
    label->setFixedSize(side, side);
    label->setAccessibleName({});
    return label;
}

// Puts the text at the left and the field at the right. The holder becomes the field's parent, so
// a field may be created without one, and hiding the holder hides both parts.
QWidget* row(QWidget* parent, const QString& text, QWidget* field) {
    auto* holder = new QWidget(parent);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(text, holder));
    layout->addStretch(1);
    field->setParent(holder);
    layout->addWidget(field);
    return holder;
}

// A switch, then on a row of its own the time it turns on, both added to
// `layout`; the switch and the picker are named by their texts.
std::tuple<QCheckBox*, TimePicker*, QWidget*> addSwitchedTime(QVBoxLayout* layout, QWidget* parent,
                                                              const QString& switchText,
                                                              const QString& timeText) {
    auto* on = new QCheckBox(switchText, parent);
    on->setAccessibleName(switchText);
    layout->addWidget(on);
    auto* picker = new TimePicker(timeText);
    QWidget* timeRow = row(parent, timeText, picker);
    layout->addWidget(timeRow);
    return {on, picker, timeRow};
}

}  // namespace

TimePicker::TimePicker(const QString& label, QWidget* parent) : QTimeEdit(parent) {
    setDisplayFormat(QStringLiteral("HH:mm"));
    setAccessibleName(label);
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    // Lets the arrows go round at the ends of the range, so a time around midnight can be reached
    // from either side.
    setWrapping(true);
    // timeChanged also fires when the program sets the time, so minutesEdited is not limited to
    // typing. Code that only wants to display a value must block the picker's signals, as sync
    // does.
    connect(this, &QTimeEdit::timeChanged, this,
            [this](const QTime& time) { Q_EMIT minutesEdited(minutesOf(time)); });
}

// Minutes count from midnight and are limited to one day: 90 shows 01:30, 1500 becomes 1439 and
// shows 23:59, and -5 shows 00:00.
void TimePicker::setMinutes(int64_t minutes) {
    const int64_t inDay = std::clamp<int64_t>(minutes, 0, 1439);
    setTime(QTime(static_cast<int>(inDay / 60), static_cast<int>(inDay % 60)));
}

int64_t TimePicker::minutes() const {
    return minutesOf(time());
}

// The reverse of setMinutes: 23:30 gives 23 * 60 + 30 = 1410. An invalid time counts as midnight.
int64_t TimePicker::minutesOf(const QTime& time) {
    return time.isValid() ? time.hour() * 60 + time.minute() : 0;
}

// Builds the controls first, then connects them, and calls sync last, because sync touches all of
// them.
ScheduleSheet::ScheduleSheet(const ModelParts& parts, QWidget* parent)
    : QDialog(parent), m_manager(parts.manager) {
    setWindowTitle(qtext(L("Hẹn giờ tải")));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(440);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(16);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(symbolLabel("calendar.badge.clock", 28, Theme::violet(), this), 0,
                      Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(qtext(L("Hẹn giờ tải")), this);
    title->setFont(Theme::title2());
    auto* subtitle = new QLabel(qtext(L("Ví dụ: để tệp lớn tải lúc nửa đêm khi mạng rảnh.")), this);
    subtitle->setWordWrap(true);
    // This palette with the quieter text colour is used again for the hint and the tip below.
    QPalette secondary = subtitle->palette();
    secondary.setColor(QPalette::WindowText, Theme::secondary(palette()));
    subtitle->setPalette(secondary);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    layout->addLayout(header);

    std::tie(m_startOn, m_start, m_startRow) = addSwitchedTime(
        layout, this, qtext(L("Tự bắt đầu tải hàng chờ mỗi ngày")), qtext(L("Bắt đầu lúc")));
    std::tie(m_stopOn, m_stop, m_stopRow) =
        addSwitchedTime(layout, this, qtext(L("Tự dừng lúc")), qtext(L("Dừng lúc")));

    // Takes the place of the time rows while the schedule is off; sync shows either this hint or
    // the start row, not both.
    m_offHint = new QWidget(this);
    auto* hintLayout = new QHBoxLayout(m_offHint);
    hintLayout->setContentsMargins(0, 0, 0, 0);
    hintLayout->setSpacing(6);
    hintLayout->addWidget(symbolLabel("info.circle", 14, Theme::secondary(palette()), m_offHint), 0,
                          Qt::AlignTop);
    auto* hintText = new QLabel(
        qtext(L("Hẹn giờ đang tắt — bật công tắc trên để chọn giờ bắt đầu và giờ dừng.")),
        m_offHint);
    hintText->setWordWrap(true);
    hintText->setFont(Theme::callout());
    hintText->setPalette(secondary);
    hintLayout->addWidget(hintText, 1);
    layout->addWidget(m_offHint);

    // A hairline in the text colour: the style's sunken line glares on dark.
    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette hairline = divider->palette();
    hairline.setColor(QPalette::Window, Theme::ink(palette(), 0.15));
    divider->setPalette(hairline);
    layout->addWidget(divider);

    // Created without a parent because row() gives it one below.
    m_whenDone = new QComboBox;
    for (const WhenDoneOptions::Option& entry : WhenDoneOptions::all()) {
        // The title is what the user sees and the id goes along as item data. The id is what gets
        // stored, so the setting depends neither on the language nor on the order of the list.
        m_whenDone->addItem(qtext(entry.title), qtext(entry.id));
    }
    m_whenDone->setAccessibleName(qtext(L("Khi tải xong hết")));
    layout->addWidget(row(this, qtext(L("Khi tải xong hết")), m_whenDone));

    auto* tip = new QLabel(qtext(L("Mẹo: thêm link rồi bấm Tạm dừng — đến giờ hẹn Mirelund tự tải. "
                                   "Máy tính cần đang thức (không ngủ) lúc đó.")),
                           this);
    tip->setWordWrap(true);
    tip->setFont(Theme::caption());
    tip->setPalette(secondary);
    layout->addWidget(tip);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* done = new ProminentButton(qtext(L("Xong")), {}, Theme::violet(),
                                     ProminentButton::Size::regular, this);
    done->setDefault(true);
    done->setAutoDefault(true);
    done->setMinimumWidth(80);
    buttons->addWidget(done);
    layout->addLayout(buttons);
    // The button only closes the sheet, since the edits have been handed over already.
    connect(done, &QPushButton::clicked, this, &QDialog::accept);

    // The parameter is generic because each control passes a lambda of its own type. A change
    // touches one field and leaves the other settings as they are.
    auto edit = [this](auto change) { m_manager.updateSettings(change); };
    connect(m_startOn, &QCheckBox::toggled, this,
            [edit](bool on) { edit([on](KestoSettings& s) { s.scheduleOn = on; }); });
    connect(m_stopOn, &QCheckBox::toggled, this,
            [edit](bool on) { edit([on](KestoSettings& s) { s.scheduleStopOn = on; }); });
    connect(m_start, &TimePicker::minutesEdited, this,
            [edit](int64_t m) { edit([m](KestoSettings& s) { s.scheduleStart = m; }); });
    connect(m_stop, &TimePicker::minutesEdited, this,
            [edit](int64_t m) { edit([m](KestoSettings& s) { s.scheduleStop = m; }); });
    // activated fires only when the user picks an entry, unlike currentIndexChanged, which
    // setCurrentIndex in sync could also trigger.
    connect(m_whenDone, &QComboBox::activated, this, [this, edit](int index) {
        const std::string id = m_whenDone->itemData(index).toString().toStdString();
        edit([&id](KestoSettings& s) { s.whenDone = id; });
    });
    // The switches do not show or hide rows themselves. That happens in sync, so the sheet also
    // follows settings changed elsewhere while it is open.
    connect(&parts.model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        if (field == DownloadManager::Field::settings) {
            sync();
        }
    });
    sync();
}

void ScheduleSheet::sync() {
    const KestoSettings& s = m_manager.settings();
    // The blockers last until the end of the function. Without them, setChecked and setMinutes
    // would send the values just read back to updateSettings.
    const QSignalBlocker b1(m_startOn), b2(m_stopOn), b3(m_start), b4(m_stop), b5(m_whenDone);
    m_startOn->setChecked(s.scheduleOn);
    m_stopOn->setChecked(s.scheduleStopOn);
    // A field being typed in keeps its text; only foreign changes move it.
    if (m_start->minutes() != s.scheduleStart) {
        m_start->setMinutes(s.scheduleStart);
    }
    if (m_stop->minutes() != s.scheduleStop) {
        m_stop->setMinutes(s.scheduleStop);
    }
    // findData gives -1 when no entry has the id, and the max below then selects the first entry.
    const int index = m_whenDone->findData(qtext(WhenDoneOptions::of(s.whenDone).id));
    m_whenDone->setCurrentIndex(std::max(0, index));
    m_startRow->setVisible(s.scheduleOn);
    m_stopOn->setVisible(s.scheduleOn);
    // The stop time needs both switches. With the schedule off and the stop switch on, the stop
    // switch and its time are hidden, but the setting stays and returns when the schedule is
    // turned on again.
    m_stopRow->setVisible(s.scheduleOn && s.scheduleStopOn);
    m_offHint->setVisible(!s.scheduleOn);
    // The width is fixed at 440, so only the height follows the rows that were shown or hidden.
    adjustSize();
}

}  // namespace kesto
