#pragma once

#include <QWidget>

namespace kesto {

class AppModel;
class BackgroundWork;
struct ModelParts;
class SettingsBinder;
class SmartNamingStatus;

// The settings tab for how downloads run: files at once, connections, the
// speed limit, the automatic pauses and slow-downs, the clipboard prompt,
// the progress pill, smart naming and unpacking.
class DownloadSettings : public QWidget {
    Q_OBJECT

  public:
    // The speed-limit presets in KB/s, after "no limit" (0).
    static constexpr int64_t limitPresets[] = {256, 512, 1024, 2048, 5120, 10240};

    // `naming` outlives the tab.
    DownloadSettings(const ModelParts& parts, SmartNamingStatus& naming, QWidget* parent = nullptr);

    // The text under the smart-naming switch for what is known of the model.
    static std::string smartNamingCaption(bool modelAvailable);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    AppModel& m_model;
    BackgroundWork& m_background;
    SmartNamingStatus& m_naming;
    SettingsBinder* m_binder = nullptr;
};

}  // namespace kesto
