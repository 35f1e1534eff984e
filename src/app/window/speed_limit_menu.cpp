#include "app/window/speed_limit_menu.h"

#include "app/kit/fmt.h"
#include "app/kit/q_text.h"
#include "app/kit/symbols.h"
#include "app/model/app_model.h"
#include "core/model/localization.h"

namespace kesto {

SpeedLimitMenu::SpeedLimitMenu(AppModel& model, QWidget* parent)
    : QuickPill("gauge.with.dots.needle.33percent", parent), m_model(model) {
    setHelp(qtext(L("Giới hạn tốc độ để còn mạng cho việc khác")));
    setMenu(&m_menu);
    connect(&m_menu, &QMenu::aboutToShow, this, &SpeedLimitMenu::rebuildMenu);
    connect(&model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        if (field == DownloadManager::Field::settings) {
            refresh();
        }
    });
    // The entries are made when the menu opens, the only time they show.
    refresh();
}

void SpeedLimitMenu::refresh() {
    const int64_t current = m_model.manager().settings().speedLimitKBps;
    setContent(qtext(current != 0 ? L("Tối đa %@", Fmt::limit(current)) : L("Không giới hạn")),
               current > 0);
}

void SpeedLimitMenu::rebuildMenu() {
    m_menu.clear();
    const int64_t current = m_model.manager().settings().speedLimitKBps;
    for (int64_t preset : presets) {
        QAction* action = m_menu.addAction(qtext(Fmt::limit(preset)));
        if (preset == current) {
            action->setIcon(QIcon(Symbols::pixmap("checkmark", 16, palette().color(QPalette::Text),
                                                  devicePixelRatioF())));
        }
        // Written every time, also when equal: the settings setter saves and
        // reschedules.
        connect(action, &QAction::triggered, this, [this, preset] {
            m_model.manager().updateSettings(
                [preset](KestoSettings& s) { s.speedLimitKBps = preset; });
        });
    }
}

}  // namespace kesto
