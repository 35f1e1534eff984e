/*
 * Keeps settings controls in step with the manager's one record, of which the binder holds no
 * copy. A control registers a function that shows the record; edits travel the other way, through
 * write() to the manager, and the model's change signal then runs the registered functions again.
 * The helpers at the end build and colour the plain widgets that settings pages are made of.
 */
#include "app/sheets/settings_binder.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/model/app_model.h"
#include "core/engine/download_manager.h"

namespace kesto {

SettingsBinder::SettingsBinder(AppModel& model, DownloadManager& manager, QObject* parent)
    : QObject(parent), m_manager(manager) {
    // Changes to the manager's other fields are dropped here, so they don't cost a refresh of the
    // controls.
    connect(&model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        if (field == DownloadManager::Field::settings)
            refresh();
    });
}

const KestoSettings& SettingsBinder::settings() const {
    return m_manager.settings();
}

void SettingsBinder::write(const std::function<void(KestoSettings&)>& change) {
    m_manager.updateSettings(change);
}

void SettingsBinder::onChange(std::function<void(const KestoSettings&)> show) {
    // Called before it is stored, because the move on the next line leaves `show` empty.
    show(settings());
    m_shows.push_back(std::move(show));
}

void SettingsBinder::refresh() {
    const KestoSettings& now = settings();
    // A show function must not call onChange(): growing the vector would invalidate this loop.
    for (const auto& show : m_shows)
        show(now);
}

QCheckBox* SettingsBinder::toggle(const QString& title, bool KestoSettings::*field,
                                  QWidget* parent) {
    auto* box = new QCheckBox(title, parent);
    box->setAccessibleName(title);
    // The box is captured as a bare pointer, so it has to live as long as refreshes can still
    // come.
    onChange([box, field](const KestoSettings& s) {
        const QSignalBlocker quiet(box);
        box->setChecked(s.*field);
    });
    connect(box, &QCheckBox::toggled, this,
            [this, field](bool on) { write([field, on](KestoSettings& s) { s.*field = on; }); });
    return box;
}

namespace SettingsForm {

QGroupBox* section(const QString& title, QVBoxLayout*& body, QWidget* parent) {
    auto* group = new QGroupBox(title, parent);
    body = new QVBoxLayout(group);
    body->setSpacing(8);
    return group;
}

void makeSecondary(QWidget* widget) {
    QPalette palette = widget->palette();
    const QColor text = Theme::secondary(palette);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Text, text);
    widget->setPalette(palette);
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    // The fractional size is kept: a 10-point font becomes 8.8 points.
    font.setPointSizeF(font.pointSizeF() * 0.88);
    label->setFont(font);
    makeSecondary(label);
    return label;
}

QColor color(Tint tint) {
    switch (tint) {
        case Tint::bad:
            return Theme::bad();
        case Tint::amber:
            return Theme::amber();
        case Tint::good:
            return Theme::good();
        case Tint::violet:
            return Theme::violet();
        case Tint::indigo:
            return Theme::indigo();
    }
    // Reached only by a value outside the enum; the result is an invalid QColor.
    return {};
}

void paintText(QWidget* widget, Tint tint) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color(tint));
    widget->setPalette(palette);
}

QPixmap symbol(const QString& name, const QColor& color, int size) {
    // The pixel ratio is fixed at 2 here, as there is no widget at hand to ask for its own.
    return Symbols::pixmap(name.toStdString(), size, color, 2.0);
}

}  // namespace SettingsForm

}  // namespace kesto
