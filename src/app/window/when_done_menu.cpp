/*
 * Supplies a ChoicePill with the text it shows and its list of choices, both read from the
 * manager's whenDone setting at each call. Choosing an entry stores its id through
 * updateSettings(); nothing here carries out the action itself. The manager is held by reference
 * and must outlive the pill.
 */
#include "app/window/when_done_menu.h"

#include "app/kit/q_text.h"
#include "app/kit/when_done_options.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"
#include "core/support/unicode.h"

namespace kesto {

WhenDoneMenu::WhenDoneMenu(DownloadManager& manager, QWidget* parent)
    : ChoicePill(
          "flag.checkered", qtext(L("Khi tải xong hết")),
          [&manager] {
              const std::string& current = manager.settings().whenDone;
              // "none" is shown as a dash; other titles are lowercased because they follow a colon
              // within the label.
              const std::string what =
                  current == "none" ? std::string("—")
                                    : unicode::lowercased(WhenDoneOptions::of(current).title);
              return Content{qtext(L("Khi xong: %@", what)), current != "none"};
          },
          [&manager] {
              const std::string& current = manager.settings().whenDone;
              std::vector<Choice> choices;
              for (const WhenDoneOptions::Option& entry : WhenDoneOptions::all()) {
                  choices.push_back({qtext(entry.title), entry.symbol, entry.id == current,
                                     [&manager, id = entry.id] {
                                         // The outer lambda owns a copy of the id, as the click
                                         // comes after the loop. The inner one only refers to that
                                         // copy, so it must run before updateSettings() returns.
                                         manager.updateSettings(
                                             [&id](KestoSettings& s) { s.whenDone = id; });
                                     }});
              }
              return choices;
          },
          parent) {
    setHelp(qtext(L("Việc tự làm khi mọi tệp đã tải xong")));
}

}  // namespace kesto
