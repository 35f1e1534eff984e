#include "app/window/when_done_menu.h"

#include "app/kit/when_done_options.h"

#include "app/kit/q_text.h"
#include "app/kit/symbols.h"
#include "app/model/app_model.h"
#include "core/model/localization.h"
#include "core/support/unicode.h"

namespace kesto {

WhenDoneMenu::WhenDoneMenu(AppModel& model, QWidget* parent)
    : QuickPill("flag.checkered", parent), m_model(model) {
    setHelp(qtext(L("Việc tự làm khi mọi tệp đã tải xong")));
    setMenu(&m_menu);
    connect(&m_menu, &QMenu::aboutToShow, this, &WhenDoneMenu::rebuildMenu);
    connect(&model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        if (field == DownloadManager::Field::settings) {
            refresh();
        }
    });
    // The entries are made when the menu opens, the only time they show.
    refresh();
}

void WhenDoneMenu::refresh() {
    const std::string& current = m_model.manager().settings().whenDone;
    const std::string what = current == "none"
                                 ? std::string("—")
                                 : unicode::lowercased(WhenDoneOptions::of(current).title);
    setContent(qtext(L("Khi xong: %@", what)), current != "none");
}

void WhenDoneMenu::rebuildMenu() {
    m_menu.clear();
    m_menu.addSection(qtext(L("Khi tải xong hết")));
    const std::string& current = m_model.manager().settings().whenDone;
    const QColor ink = palette().color(QPalette::Text);
    for (const WhenDoneOptions::Option& entry : WhenDoneOptions::all()) {
        const std::string& symbol = entry.id == current ? std::string("checkmark") : entry.symbol;
        QAction* action = m_menu.addAction(
            QIcon(Symbols::pixmap(symbol, 16, ink, devicePixelRatioF())), qtext(entry.title));
        connect(action, &QAction::triggered, this, [this, id = entry.id] {
            m_model.manager().updateSettings([&id](KestoSettings& s) { s.whenDone = id; });
        });
    }
}

}  // namespace kesto
