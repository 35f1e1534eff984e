/*
 * Lays out the download settings and ties each control to its stored value through a
 * SettingsBinder. Data goes round in two halves: a user's action calls write() with a small
 * function that sets one field, and callbacks given to onChange() put the settings back into the
 * controls. Controls that depend on another setting are shown or hidden by such a callback too.
 * Showing the page also starts a check for the naming model, and the status object's changed
 * signal rewrites the caption about it.
 */
#include "app/sheets/download_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "app/kit/fmt.h"
#include "app/model/app_model.h"
#include "app/model/clipboard_watcher.h"
#include "app/model/model_parts.h"
#include "app/sheets/settings_binder.h"
#include "app/sheets/smart_naming_status.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"
#include "core/support/background_work.h"

namespace kesto {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A title that carries the value and two buttons that step it within a range.
class Stepper : public QWidget {
  public:
    // Label, accessible names and button states are set only by show(), so a new stepper is blank
    // until its first value arrives. `title` turns a value into the label's text; `changed`
    // receives the value a click asks for.
    Stepper(int64_t low, int64_t high, int64_t step, std::function<QString(int64_t)> title,
            std::function<void(int64_t)> changed, QWidget* parent)
        : QWidget(parent),
          m_low(low),
          m_high(high),
          m_step(step),
          m_title(std::move(title)),
          m_changed(std::move(changed)) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        m_label = new QLabel(this);
        m_down = new QToolButton(this);
        m_down->setText(QStringLiteral("−"));
        m_up = new QToolButton(this);
        m_up->setText(QStringLiteral("+"));
        m_down->setObjectName(QStringLiteral("down"));
        m_up->setObjectName(QStringLiteral("up"));
        row->addWidget(m_label, 1);
        row->addWidget(m_down);
        row->addWidget(m_up);
        connect(m_down, &QToolButton::clicked, this, [this] { move(-m_step); });
        connect(m_up, &QToolButton::clicked, this, [this] { move(m_step); });
    }

    // Takes the place of QWidget::show() for callers that hold a Stepper. A value outside the
    // range is displayed as it is: 12 in a range of 1 to 10 disables only the up button, and a
    // press on down asks for 11, which move() clamps to 10.
    void show(int64_t value) {
        m_value = value;
        const QString title = m_title(value);
        m_label->setText(title);
        setAccessibleName(title);
        m_down->setAccessibleName(title + QStringLiteral(" −"));
        m_up->setAccessibleName(title + QStringLiteral(" +"));
        m_down->setEnabled(value > m_low);
        m_up->setEnabled(value < m_high);
    }

  private:
    // Steps are cut off at the ends of the range: with 5 to 50 in steps of 5, a value of 48 goes
    // up to 50, not 53, and 7 goes down to 5. m_value is left alone here; it follows when the
    // changed setting comes back through show(), so the label does not run ahead of the settings.
    void move(int64_t by) {
        const int64_t next = std::clamp(m_value + by, m_low, m_high);
        if (next != m_value)
            m_changed(next);
    }

    int64_t m_low, m_high, m_step;
    int64_t m_value = 0;
    std::function<QString(int64_t)> m_title;
    std::function<void(int64_t)> m_changed;
    QLabel* m_label = nullptr;
    QToolButton* m_down = nullptr;
    QToolButton* m_up = nullptr;
};

}  // namespace

std::string DownloadSettings::smartNamingCaption(bool modelAvailable) {
    std::string text =
        L("Chỉ đổi tên khi đọc được nội dung tệp hoặc trang nguồn; sau khi đổi có "
          "nút “Giữ tên cũ”.");
    // Anything but a model known to be available adds the second sentence, on what has to be
    // running for the feature to work.
    if (!modelAvailable) {
        text += ' ';
        text +=
            L("Cần một máy chủ mô hình tương thích Ollama chạy trên máy này (OLLAMA_HOST, "
              "mặc định 127.0.0.1:11434). AI chạy hoàn toàn trên máy, không gửi dữ liệu đi "
              "đâu.");
    }
    return text;
}

DownloadSettings::DownloadSettings(const ModelParts& parts, SmartNamingStatus& naming,
                                   QWidget* parent)
    : QWidget(parent), m_model(parts.model), m_background(parts.background), m_naming(naming) {
    // Made before any control, since all of them register with it; as a child of the page it is
    // destroyed with it.
    m_binder = new SettingsBinder(parts.model, parts.manager, this);
    auto* page = new QVBoxLayout(this);
    page->setSpacing(14);
    // One helper serves every numeric setting: the pointer to member says which field to write and
    // which to show, so a row cannot read one field and write another. The step buttons keep
    // values within low and high; the binder is given no range here.
    const auto stepper = [this](const char* name, int64_t low, int64_t high, int64_t step,
                                std::function<QString(int64_t)> title,
                                int64_t KestoSettings::*field) {
        auto* made = new Stepper(
            low, high, step, std::move(title),
            [this, field](int64_t value) {
                m_binder->write([field, value](KestoSettings& s) { s.*field = value; });
            },
            this);
        made->setObjectName(QString::fromLatin1(name));
        m_binder->onChange([made, field](const KestoSettings& s) { made->show(s.*field); });
        return made;
    };

    // Speed.
    QVBoxLayout* speed = nullptr;
    // section() sets `speed` to the layout the rows go into, so it has to run before the first
    // addWidget(). The two sections below work the same way.
    page->addWidget(SettingsForm::section(q(L("Tốc độ")), speed, this));
    speed->addWidget(stepper(
        "maxConcurrent", 1, 10, 1, [](int64_t v) { return q(L("Tải cùng lúc: %@ tệp", v)); },
        &KestoSettings::maxConcurrent));
    speed->addWidget(stepper(
        "connectionsPerFile", 1, 32, 1, [](int64_t v) { return q(L("Số luồng mỗi tệp: %@", v)); },
        &KestoSettings::connectionsPerFile));
    auto* limitRow = new QHBoxLayout;
    auto* limitLabel = new QLabel(q(L("Giới hạn tốc độ")));
    auto* limit = new QComboBox;
    limit->setObjectName(QStringLiteral("speedLimit"));
    limit->setAccessibleName(q(L("Giới hạn tốc độ")));
    limitLabel->setBuddy(limit);
    limitRow->addWidget(limitLabel, 1);
    limitRow->addWidget(limit);
    speed->addLayout(limitRow);
    // The list is rebuilt on each change, so that an entry added for an unusual limit goes away
    // once another limit is set. Zero stands for no limit and comes first, then the presets.
    m_binder->onChange([limit](const KestoSettings& s) {
        const QSignalBlocker quiet(limit);
        limit->clear();
        limit->addItem(q(L("Không giới hạn")), QVariant::fromValue<qlonglong>(0));
        for (int64_t preset : limitPresets)
            limit->addItem(q(Fmt::limit(preset)), QVariant::fromValue<qlonglong>(preset));
        // The search uses the stored number, not the text, and under the same qlonglong type the
        // items were given, as int64_t may be a different C++ type of the same size.
        int index = limit->findData(QVariant::fromValue<qlonglong>(s.speedLimitKBps));
        if (index < 0) {
            // A limit set elsewhere that is not a preset is shown as it is.
            limit->addItem(q(Fmt::limit(s.speedLimitKBps)),
                           QVariant::fromValue<qlonglong>(s.speedLimitKBps));
            index = limit->count() - 1;
        }
        limit->setCurrentIndex(index);
    });
    // activated is emitted only when the user picks an entry, unlike currentIndexChanged, so
    // refilling the list from the settings does not write them again.
    connect(limit, &QComboBox::activated, this, [this, limit](int index) {
        const int64_t value = limit->itemData(index).toLongLong();
        m_binder->write([value](KestoSettings& s) { s.speedLimitKBps = value; });
    });

    // Smart behaviour.
    QVBoxLayout* smart = nullptr;
    page->addWidget(SettingsForm::section(q(L("Tải thông minh")), smart, this));
    auto* expensive = m_binder->toggle(q(L("Tạm dừng khi dùng mạng tính phí (4G phát từ điện "
                                           "thoại)")),
                                       &KestoSettings::pauseOnExpensiveNetwork);
    expensive->setObjectName(QStringLiteral("pauseOnExpensiveNetwork"));
    smart->addWidget(expensive);
    auto* battery = m_binder->toggle(q(L("Tạm dừng khi pin yếu và chưa cắm sạc")),
                                     &KestoSettings::pauseOnLowBattery);
    battery->setObjectName(QStringLiteral("pauseOnLowBattery"));
    smart->addWidget(battery);
    auto* level = stepper(
        "lowBatteryPercent", 5, 50, 5, [](int64_t v) { return q(L("Mức pin yếu: dưới %@%%", v)); },
        &KestoSettings::lowBatteryPercent);
    smart->addWidget(level);

    // Wired by hand instead of through toggle(), because a change has to reach the running watcher
    // as well as the settings.
    auto* clipboard = new QCheckBox(q(L("Hỏi tải khi chép link tệp")));
    clipboard->setObjectName(QStringLiteral("watchClipboard"));
    clipboard->setAccessibleName(clipboard->text());
    m_binder->onChange([clipboard](const KestoSettings& s) {
        // Without the blocker, setChecked() would emit toggled when the state differs, and a
        // change coming from the settings would be written back to them.
        const QSignalBlocker quiet(clipboard);
        clipboard->setChecked(s.watchClipboard);
    });
    // The setting is written whether or not there is a watcher; without one, only the stored value
    // changes.
    connect(clipboard, &QCheckBox::toggled, this, [this](bool on) {
        m_binder->write([on](KestoSettings& s) { s.watchClipboard = on; });
        // The running watcher stops or resumes at its next look.
        if (ClipboardWatcher* watcher = m_model.clipboard())
            watcher->setEnabled(on);
    });
    smart->addWidget(clipboard);

    auto* calls = m_binder->toggle(q(L("Nhường mạng khi đang gọi video/họp (micro đang bật)")),
                                   &KestoSettings::yieldDuringCalls);
    calls->setObjectName(QStringLiteral("yieldDuringCalls"));
    smart->addWidget(calls);
    auto* callLimit = stepper(
        "callLimitKBps", 100, 5000, 100,
        [](int64_t v) { return q(L("Tốc độ khi đang gọi: %@", Fmt::limit(v))); },
        &KestoSettings::callLimitKBps);
    smart->addWidget(callLimit);
    auto* notch = m_binder->toggle(q(L("Hiện tiến trình ở mép trên màn hình")),
                                   &KestoSettings::notchProgress);
    notch->setObjectName(QStringLiteral("notchProgress"));
    smart->addWidget(notch);
    // Each of these two steppers matters only while its switch is on. Hiding one leaves its stored
    // value alone, so the number is back when the switch is turned on again.
    m_binder->onChange([level, callLimit](const KestoSettings& s) {
        level->setVisible(s.pauseOnLowBattery);
        callLimit->setVisible(s.yieldDuringCalls);
    });

    // After the download.
    QVBoxLayout* after = nullptr;
    page->addWidget(SettingsForm::section(q(L("Sau khi tải xong")), after, this));
    auto* names = m_binder->toggle(q(L("AI đặt lại tên tệp khó đọc (download.php, a8f3e9…)")),
                                   &KestoSettings::smartNames);
    names->setObjectName(QStringLiteral("smartNames"));
    after->addWidget(names);
    auto* namingCaption = SettingsForm::caption({}, this);
    namingCaption->setObjectName(QStringLiteral("smartNamingCaption"));
    namingCaption->setFont(font());
    after->addWidget(namingCaption);
    // While the status has no answer yet, value_or(false) treats the model as missing, so the
    // longer caption stands until a check finds one.
    const auto showCaption = [namingCaption, &naming] {
        namingCaption->setText(q(smartNamingCaption(naming.available().value_or(false))));
    };
    showCaption();
    // The label is the connection's context object, so the connection ends with it and the lambda
    // never touches a deleted label.
    connect(&naming, &SmartNamingStatus::changed, namingCaption, showCaption);
    auto* extract = m_binder->toggle(q(L("Tự giải nén tệp .zip")), &KestoSettings::autoExtract);
    extract->setObjectName(QStringLiteral("autoExtract"));
    after->addWidget(extract);
    // Takes up the spare height, which keeps the sections together at the top.
    page->addStretch(1);
}

// The check runs at each showing, not once at construction, so a model server started or stopped
// in between can be noticed. A change reaches the caption through the signal connected in the
// constructor.
void DownloadSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_naming.check(m_background);
}

}  // namespace kesto
