/*
 * Builds the panel that offers the extension to the browsers found, and starts the manual install
 * when one is chosen. refresh() gets the browsers through the functions in Places and rebuilds the
 * buttons when the list has changed; it runs at the end of construction and again on show events.
 * A click goes to add(), which looks for the browser once more, has the extension folder revealed
 * and then shows either the hint or the error. The hidden state of those two labels is the only
 * record of the last attempt, and manualShown() and errorShown() read it from there.
 */
#include "app/sheets/browser_connect_view.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/kit/flow_buttons.h"
#include "app/model/desktop_services.h"
#include "app/sheets/extension_folder.h"
#include "app/sheets/settings_binder.h"
#include "core/model/localization.h"

namespace kesto {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A symbol that gives no pixmap leaves the icon null, and the button then shows its text alone.
QIcon tintedIcon(const QString& name, const QColor& color) {
    QIcon icon;
    const QPixmap pixmap = SettingsForm::symbol(name, color, 16);
    if (!pixmap.isNull())
        icon.addPixmap(pixmap);
    return icon;
}

}  // namespace

BrowserConnectView::Places BrowserConnectView::systemPlaces() {
    Places places;
    // The browsers and the source are functions, asked again at each use, so that a later install
    // or removal is noticed; the destination is worked out once, here.
    places.browsers = [] { return BrowserLinks::installed(); };
    places.source = [] { return ExtensionFolder::bundled(); };
    places.destination = ExtensionFolder::destination();
    return places;
}

BrowserConnectView::BrowserConnectView(DesktopServices& desktop, Places places, QWidget* parent)
    : QWidget(parent), m_desktop(desktop), m_places(std::move(places)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    m_buttons = new QWidget(this);
    m_flow = new FlowButtons(m_buttons);
    column->addWidget(m_buttons);
    m_none = SettingsForm::caption(q(L("Chưa thấy trình duyệt nào hỗ trợ trên máy này.")), this);
    column->addWidget(m_none);

    column->addWidget(SettingsForm::caption(
        q(L("Chrome, Edge, Brave…: cài trong khoảng 1 phút. Tiện ích chỉ nói chuyện với Mirelund "
            "trên máy này.")),
        this));

    m_manual = SettingsForm::caption(
        q(L("Tiện ích đang chờ cửa hàng duyệt. Cài tạm: mở chrome://extensions (đã chép sẵn), bật "
            "“Chế độ nhà phát triển”, kéo thư mục vừa mở vào trang.")),
        this);
    m_manual->setObjectName(QStringLiteral("manualHint"));
    SettingsForm::paintText(m_manual, SettingsForm::Tint::amber);
    m_manual->hide();
    column->addWidget(m_manual);

    m_error = SettingsForm::caption({}, this);
    m_error->setObjectName(QStringLiteral("copyError"));
    SettingsForm::paintText(m_error, SettingsForm::Tint::bad);
    m_error->hide();
    column->addWidget(m_error);

    // Must come last: it fills m_flow and switches m_buttons and m_none, which have to exist by
    // then.
    refresh();
}

void BrowserConnectView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A browser installed while the view was away shows when it comes back.
    if (m_loaded)
        refresh();
}

void BrowserConnectView::refresh() {
    m_loaded = true;
    auto browsers = m_places.browsers ? m_places.browsers() : std::vector<BrowserLinks::Browser>{};
    // The count matters when no browser is found: the new list then equals the empty m_shown from
    // the start, and returning on that alone would leave the "none found" caption and the button
    // row without their visibility set.
    if (browsers == m_shown && m_flow->count() > 0)
        return;
    m_shown = std::move(browsers);
    // takeAt() gives up ownership of the layout item but not of its widget, so both are disposed
    // of here. The old button is hidden at once because deleteLater() acts only back in the event
    // loop, and old and new buttons would otherwise show together.
    while (QLayoutItem* item = m_flow->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    for (const auto& browser : m_shown) {
        auto* button = new QPushButton(m_buttons);
        if (browser.firefox) {
            const QString title = q(L("%@: sắp có", browser.name));
            button->setText(title);
            button->setAccessibleName(title);
            button->setIcon(tintedIcon(QStringLiteral("clock"),
                                       palette().color(QPalette::Disabled, QPalette::ButtonText)));
            button->setToolTip(q(L("Tiện ích cho Firefox đang chờ cửa hàng Mozilla duyệt.")));
            button->setEnabled(false);
        } else {
            const QString title = q(L("Thêm vào %@", browser.name));
            button->setText(title);
            button->setAccessibleName(title);
            button->setIcon(tintedIcon(QStringLiteral("plus.circle"),
                                       SettingsForm::color(SettingsForm::Tint::violet)));
            // The browser is captured by value: the loop variable refers into m_shown, which the
            // next refresh() replaces.
            connect(button, &QPushButton::clicked, this, [this, browser] { add(browser); });
        }
        m_flow->addWidget(button);
    }
    m_none->setVisible(m_shown.empty());
    m_buttons->setVisible(!m_shown.empty());
    updateGeometry();
}

void BrowserConnectView::add(const BrowserLinks::Browser& browser) {
    // A browser removed since the button was made gets nothing.
    const auto now = m_places.browsers ? m_places.browsers() : std::vector<BrowserLinks::Browser>{};
    if (std::find(now.begin(), now.end(), browser) == now.end())
        return;
    const auto source = m_places.source ? m_places.source() : std::nullopt;
    // A source that was not found is handed on as nullopt; the result alone decides which label
    // shows.
    const auto done = ExtensionFolder::reveal(m_desktop, source, m_places.destination);
    if (done) {
        m_error->hide();
        m_manual->show();
    } else {
        // Never claim a copy that is not there.
        m_manual->hide();
        m_error->setText(q(done.error()));
        m_error->show();
    }
}

// isHidden() looks at the label's own flag. isVisible() would also be false while the view or its
// window is not on screen.
bool BrowserConnectView::manualShown() const {
    return !m_manual->isHidden();
}

std::optional<QString> BrowserConnectView::errorShown() const {
    if (m_error->isHidden())
        return std::nullopt;
    return m_error->text();
}

}  // namespace kesto
