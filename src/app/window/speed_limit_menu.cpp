/*
 * Supplies a ChoicePill with two callbacks, one for the text and state it shows and one for its
 * list of choices. Both read the manager's settings when called, so nothing is cached here, and a
 * choice writes back through updateSettings(). The callbacks hold the manager by reference, so it
 * must outlive the pill.
 */
#include "app/window/speed_limit_menu.h"

#include "app/kit/fmt.h"
#include "app/kit/q_text.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {

SpeedLimitMenu::SpeedLimitMenu(DownloadManager& manager, QWidget* parent)
    : ChoicePill(
          "gauge.with.dots.needle.33percent", {},
          [&manager] {
              const int64_t current = manager.settings().speedLimitKBps;
              return Content{
                  qtext(current != 0 ? L("Tối đa %@", Fmt::limit(current)) : L("Không giới hạn")),
                  current > 0};
          },
          [&manager] {
              // A limit that is not among the presets, such as 300, leaves every choice unmarked.
              const int64_t current = manager.settings().speedLimitKBps;
              std::vector<Choice> choices;
              for (int64_t preset : presets) {
                  // Written every time, also when equal: the settings setter
                  // saves and reschedules.
                  choices.push_back(
                      {qtext(Fmt::limit(preset)), {}, preset == current, [&manager, preset] {
                           // The preset is captured by value because the click comes after the
                           // loop has ended.
                           manager.updateSettings(
                               [preset](KestoSettings& s) { s.speedLimitKBps = preset; });
                       }});
              }
              return choices;
          },
          parent) {
    setHelp(qtext(L("Giới hạn tốc độ để còn mạng cho việc khác")));
}

}  // namespace kesto
