/*
 * Builds, sizes and places the single settings window. showFor() makes or reuses it, and fit()
 * then fixes its size for the current tab within the screen's room, again at each tab change. The
 * window's frame is known only some time after showing, so a later move event repeats the fit
 * once. The tab order is shared knowledge: the tag table, the constructor and the tab lookups all
 * depend on it.
 */
#include "app/sheets/settings_window.h"

#include <QCloseEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "app/kit/screen_room.h"
#include "app/model/app_model.h"
#include "app/model/model_parts.h"
#include "app/sheets/download_settings.h"
#include "app/sheets/general_settings.h"
#include "app/sheets/network_settings.h"
#include "app/sheets/settings_binder.h"
#include "app/sheets/sheet_services.h"
#include "core/model/localization.h"

namespace kesto {
namespace {

// The QPointer turns null by itself when the window is deleted, so a window that deletes itself on
// closing leaves no dangling pointer here.
QPointer<SettingsWindow>& open() {
    static QPointer<SettingsWindow> window;
    return window;
}

// The order must match the addTab() calls in the constructor, since a tab's index picks its tag. A
// fourth tab also needs the bounds in tab() and setTab() changed.
const QString tags[] = {QStringLiteral("general"), QStringLiteral("downloads"),
                        QStringLiteral("network")};

QWidget* scrolled(QWidget* content) {
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    // The page follows the width of the area. With the horizontal bar off, a page that stayed
    // wider would be cut with no way to reach the rest.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(content);
    return area;
}

QIcon tabIcon(const QString& name, const QPalette& palette) {
    QIcon icon;
    const QPixmap pixmap = SettingsForm::symbol(name, palette.color(QPalette::WindowText), 16);
    // Without a pixmap the icon stays null and the tab shows its text alone.
    if (!pixmap.isNull())
        icon.addPixmap(pixmap);
    return icon;
}

}  // namespace

SettingsWindow* SettingsWindow::showFor(const ModelParts& parts, const SheetServices& services) {
    if (open() && &open()->m_model != &parts.model)
        open()->close();
    if (!open())
        open() = new SettingsWindow(parts, services);
    SettingsWindow* window = open();
    // Only a hidden window is centred; one already on the screen stays where the user put it.
    if (window->isHidden())
        window->placeOnScreen();
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

SettingsWindow* SettingsWindow::current() {
    return open();
}

SettingsWindow::SettingsWindow(const ModelParts& parts, const SheetServices& services)
    : QWidget(nullptr, Qt::Window), m_model(parts.model) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(L("Cài đặt")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    m_tabs = new QTabWidget(this);
    m_tabs->setDocumentMode(true);
    m_tabs->addTab(scrolled(new GeneralSettings(parts, services.panels, services.places)),
                   tabIcon(QStringLiteral("gearshape"), palette()),
                   QString::fromStdString(L("Chung")));
    m_tabs->addTab(scrolled(new DownloadSettings(parts, services.naming)),
                   tabIcon(QStringLiteral("arrow.down.circle"), palette()),
                   QString::fromStdString(L("Tải về")));
    // A tab title takes a single & as the mark of a shortcut letter and hides it; && draws one &.
    m_tabs->addTab(scrolled(new NetworkSettings(parts, services.keyring)),
                   tabIcon(QStringLiteral("network"), palette()),
                   QString::fromStdString(L("Mạng & đăng nhập"))
                       .replace(QLatin1Char('&'), QStringLiteral("&&")));
    layout->addWidget(m_tabs);
    // Connected after the tabs are in, because adding the first one already emits currentChanged.
    // The fit() below sets the first size instead.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this] { fit(); });
    auto* closeKey = new QShortcut(QKeySequence::Close, this);
    connect(closeKey, &QShortcut::activated, this, &QWidget::close);
    fit();
}

QString SettingsWindow::tab() const {
    // QTabWidget gives -1 when it has no current tab; the clamp turns that into 0, "general".
    return tags[std::clamp(m_tabs->currentIndex(), 0, 2)];
}

// An unknown tag leaves the current tab as it is.
void SettingsWindow::setTab(const QString& tag) {
    for (int i = 0; i < 3; ++i) {
        if (tags[i] == tag)
            m_tabs->setCurrentIndex(i);
    }
}

QSize SettingsWindow::sizeFor(const QString& tag) {
    if (tag == QStringLiteral("downloads"))
        return {560, 740};
    if (tag == QStringLiteral("general"))
        return {560, 700};
    // The network tab, and any unknown tag, gets this size.
    return {560, 660};
}

void SettingsWindow::fit() {
    // A screen with less room (a laptop's 768 rows less a panel) gets the
    // window as tall as it has room for: the pages scroll.
    setFixedSize(ScreenRoom::bounded(*this, sizeFor(tab())));
    // A taller tab grows the window downwards: from network to downloads adds 80 pixels, which can
    // pass the screen's lower edge. A hidden window is left alone, as placeOnScreen() positions
    // it.
    if (isVisible())
        ScreenRoom::keepOnScreen(*this);
}

void SettingsWindow::placeOnScreen() {
    // The size has to be settled first, since the centring below reads size().
    fit();
    const QRect area = ScreenRoom::room(*this);
    if (!area.isValid())
        return;
    // The frame's place: centred in the room there is.
    const QMargins around = ScreenRoom::frame(*this);
    // move() places the frame's corner, not the content's, so the frame counts in the width. In a
    // room 1366 wide starting at 0, with 3 pixels of frame on each side, 560 becomes 566 and the
    // left edge lands at 400.
    const QSize whole = size().grownBy(around);
    move(area.left() + (area.width() - whole.width()) / 2,
         area.top() + (area.height() - whole.height()) / 2);
}

bool SettingsWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The window manager frames the window after it is shown: once the frame
    // is known, the size and place follow it.
    if (event->type() == QEvent::Move && !m_framed && windowHandle() &&
        !windowHandle()->frameMargins().isNull()) {
        // Set before fit(), because a move made there brings another Move event to this method. It
        // also keeps the user's later moves from fitting the window again.
        m_framed = true;
        fit();
    }
    return handled;
}

void SettingsWindow::showEvent(QShowEvent* event) {
    // A spontaneous show comes from the window system, as when a minimised window is restored; the
    // user's tab is kept then.
    if (!event->spontaneous())
        setTab(QStringLiteral("general"));
    QWidget::showEvent(event);
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    setTab(QStringLiteral("general"));
    QWidget::closeEvent(event);
}

}  // namespace kesto
