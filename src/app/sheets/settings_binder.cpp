#include "app/sheets/settings_binder.h"

#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSignalBlocker>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "app/shell/app_model.h"

namespace kesto {

SettingsBinder::SettingsBinder(AppModel& model, QObject* parent) : QObject(parent), m_model(model) {
    connect(&model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        if (field == DownloadManager::Field::settings)
            refresh();
    });
}

const KestoSettings& SettingsBinder::settings() const {
    return m_model.manager().settings();
}

void SettingsBinder::write(const std::function<void(KestoSettings&)>& change) {
    m_model.manager().updateSettings(change);
}

void SettingsBinder::onChange(std::function<void(const KestoSettings&)> show) {
    show(settings());
    m_shows.push_back(std::move(show));
}

void SettingsBinder::refresh() {
    const KestoSettings& now = settings();
    for (const auto& show : m_shows)
        show(now);
}

QCheckBox* SettingsBinder::toggle(const QString& title, bool KestoSettings::*field,
                                  QWidget* parent) {
    auto* box = new QCheckBox(title, parent);
    box->setAccessibleName(title);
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
    QColor text = palette.color(QPalette::WindowText);
    text.setAlphaF(0.62f);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Text, text);
    widget->setPalette(palette);
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.88);
    label->setFont(font);
    makeSecondary(label);
    return label;
}

QColor color(Tint tint) {
    switch (tint) {
        case Tint::bad:
            return QColor::fromRgbF(0.90f, 0.30f, 0.30f);
        case Tint::amber:
            return QColor::fromRgbF(1.0f, 0.70f, 0.20f);
        case Tint::good:
            return QColor::fromRgbF(0.20f, 0.70f, 0.45f);
        case Tint::violet:
            return QColor::fromRgbF(0.45f, 0.30f, 0.85f);
        case Tint::indigo:
            return QColor::fromRgbF(0.24f, 0.22f, 0.62f);
    }
    return {};
}

void paintText(QWidget* widget, Tint tint) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color(tint));
    widget->setPalette(palette);
}

QPixmap symbol(const QString& name, const QColor& color, int size) {
    const qreal scale = 2;
    QPixmap pixmap(QSize(size, size) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
    if (!renderer.isValid())
        return {};
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(0, 0, size, size), color);
    return pixmap;
}

}  // namespace SettingsForm

}  // namespace kesto
