#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <vector>

#include "core/model/kesto_settings.h"

class QCheckBox;
class QColor;
class QPixmap;
class QGroupBox;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace kesto {

class AppModel;
class DownloadManager;

// Ties settings controls to the manager's one settings record: every control
// shows the live record (a change made elsewhere shows at once) and writes
// its field straight back, which saves and applies the whole record.
class SettingsBinder : public QObject {
    Q_OBJECT

  public:
    // `model` tells of changes to the record `manager` keeps.
    SettingsBinder(AppModel& model, DownloadManager& manager, QObject* parent);

    const KestoSettings& settings() const;
    // Changes fields of the live record; the manager saves and applies it.
    void write(const std::function<void(KestoSettings&)>& change);

    // Runs `show` now and after every change of the record. Controls are
    // refreshed with their signals blocked, so showing never writes.
    void onChange(std::function<void(const KestoSettings&)> show);

    // A check box titled `title` (its accessible name too) for one field.
    QCheckBox* toggle(const QString& title, bool KestoSettings::*field, QWidget* parent = nullptr);

  private:
    void refresh();

    DownloadManager& m_manager;
    std::vector<std::function<void(const KestoSettings&)>> m_shows;
};

// The small pieces every settings page is made of.
namespace SettingsForm {
// A titled group with a vertical layout; the layout is returned through `body`.
QGroupBox* section(const QString& title, QVBoxLayout*& body, QWidget* parent = nullptr);
// A wrapping caption in a smaller font and the secondary colour.
QLabel* caption(const QString& text, QWidget* parent = nullptr);
// The secondary text colour of a widget's palette.
void makeSecondary(QWidget* widget);
// Text drawn in one of the meaning colours.
enum class Tint { bad, amber, good, violet, indigo };
QColor color(Tint tint);
void paintText(QWidget* widget, Tint tint);
// A monochrome symbol from the bundled icons (or a style icon when the
// bundle lacks it) tinted with `color`, `size` pixels square.
QPixmap symbol(const QString& name, const QColor& color, int size);
}  // namespace SettingsForm

}  // namespace kesto
