/*
 * Shows a tinted strip that says why downloads are paused or slowed, with a button leading to the
 * settings. rule() derives the content from the manager, and refresh() compares it with what is
 * shown and updates the strip if it differs. The child widgets are made by build() when there is
 * first something to say.
 */
#include "app/window/auto_pause_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "app/kit/fmt.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/model/app_model.h"
#include "app/model/model_parts.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {

// A pause reason wins over the call notice. No content means the strip is hidden.
std::optional<AutoPauseBanner::Content> AutoPauseBanner::rule(const DownloadManager& manager) {
    if (const auto& reason = manager.pausedReason()) {
        return Content{*reason, "pause.circle.fill"};
    }
    if (!manager.yieldingForCall()) {
        return std::nullopt;
    }
    // Yielding for a call is worth a notice only while something is being slowed, so one probing
    // or downloading item is looked for and the walk ends there.
    for (const DownloadItem& item : manager.items()) {
        if (item.state == DownloadState::probing || item.state == DownloadState::downloading) {
            return Content{
                L("Bạn đang gọi video/họp — đang tải chậm lại (%@) để cuộc gọi không giật.",
                  Fmt::limit(manager.settings().callLimitKBps)),
                "phone.fill"};
        }
    }
    return std::nullopt;
}

AutoPauseBanner::AutoPauseBanner(const ModelParts& parts, QWidget* parent)
    : QWidget(parent), m_manager(parts.manager) {
    // Needed because the first refresh() returns early when there is nothing to say, without
    // reaching setVisible().
    hide();
    connect(&parts.model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        // The rule reads the pause reason, the call state and the running items.
        if (field == DownloadManager::Field::pausedReason ||
            field == DownloadManager::Field::conditions ||
            field == DownloadManager::Field::settings || field == DownloadManager::Field::items) {
            refresh();
        }
    });
    refresh();
}

// Must run once per banner, since a widget takes just one layout; refresh() sees to that by
// testing m_text.
void AutoPauseBanner::build() {
    m_icon = new QLabel(this);
    m_text = new QLabel(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    m_icon->setFixedSize(16, 16);
    row->addWidget(m_icon);
    m_text->setFont(Theme::callout());
    m_text->setWordWrap(true);
    m_text->setObjectName(QStringLiteral("bannerText"));
    row->addWidget(m_text, 1);
    auto* settings = new QPushButton(QString::fromStdString(L("Đổi trong Cài đặt")), this);
    settings->setFlat(true);
    settings->setCursor(Qt::PointingHandCursor);
    settings->setFont(Theme::callout());
    settings->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; padding: 0 2px; }")
            .arg(Theme::violet().name()));
    connect(settings, &QPushButton::clicked, this, [this] {
        // Checked at the click, so the callback may be set after the button is made; without one
        // the click does nothing.
        if (m_openSettings) {
            m_openSettings();
        }
    });
    row->addWidget(settings);
}

void AutoPauseBanner::refresh() {
    auto content = rule(m_manager);
    // Item changes come often and mostly leave the content as it was; this avoids setting the text
    // and drawing the icon again.
    if (content == m_content) {
        return;
    }
    m_content = std::move(content);
    if (m_content && m_text == nullptr) {
        // Made the first time there is something to say: most sessions never
        // show the strip.
        build();
    }
    // Without content the labels keep their old text, which is out of sight and replaced before
    // the strip is next painted.
    setVisible(m_content.has_value());
    if (m_content) {
        m_text->setText(QString::fromStdString(m_content->text));
        m_icon->setPixmap(
            Symbols::pixmap(m_content->icon, 16, Theme::amber(), devicePixelRatioF()));
    }
}

void AutoPauseBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Painted by hand as a 15 % amber tint, so the window's background shows through; the child
    // widgets draw on top.
    p.fillRect(rect(), Theme::withAlpha(Theme::amber(), 0.15));
}

}  // namespace kesto
