/*
 * Keeps one floating drop target for reuse: toggle() makes it at first use and afterwards shows or
 * hides the same widget. A drag is checked with linksIn() as it enters, which also starts the
 * growing animation; on the drop, takeDrop() runs that check again and passes the links to the
 * intake. The animation writes m_scale, which paintEvent() and the window mask both read, so the
 * drawn circle and its cut-out change together. Position and visibility are stored in the
 * manager's defaults, and the constructor reads the position back. Each show repeats the workspace
 * requests and the compositor check.
 */
#include "app/sheets/drop_basket.h"

#include <sys/stat.h>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVariantAnimation>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "app/kit/fmt.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/model/app_model.h"
#include "app/model/desktop_services.h"
#include "app/model/intake.h"
#include "app/model/model_parts.h"
#include "app/sheets/sheet_style.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"
#include "core/support/file_extension.h"
#include "core/support/unicode.h"
#include "core/support/user_defaults.h"

#ifdef KESTO_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace kesto {

namespace {

// A QPointer turns null when its widget is destroyed, so panel() then returns null and toggle()
// makes a new panel instead of using a dangling pointer.
QPointer<DropBasket> g_panel;

// The panel is larger than the body so that the circle can grow while targeted: at 1.1 it is 88 px
// wide, which leaves 2 px on each side of the 92.
constexpr int panelSide = 92;
constexpr int bodySide = 80;
const std::string shownKey = "dropBasket";
const std::string placeKey = "KestoDropBasket";

// A dropped .webloc is read by the model; only a small regular file is
// handed on (not a device, a pipe or a huge file that would stall reading).
bool usableWebloc(const QString& path) {
    struct stat info {};
    // stat() follows symbolic links, so the type and size are those of the link's target. A path
    // that cannot be examined is refused.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return false;
    }
    return S_ISREG(info.st_mode) && info.st_size <= DropBasket::maxWeblocBytes;
}

bool isWebLink(const std::string& text) {
    const auto url = Url::parse(text);
    return url && url->isHttp() && !url->host().empty();
}

#if defined(KESTO_HAVE_XCB) && QT_CONFIG(xcb)
xcb_atom_t internAtom(xcb_connection_t* connection, const std::string& name) {
    // The 0 asks the server to create the atom when the name is new. Getting an atom back
    // therefore doesn't show that anything uses that name; compositing() still has to look for an
    // owner.
    auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.data());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    // XCB hands over replies allocated with malloc, so the caller frees them. A null reply is fine
    // here, as free() ignores it.
    free(reply);
    return found;
}
#endif

}  // namespace

DropBasket* DropBasket::panel() {
    return g_panel.data();
}

void DropBasket::toggle(const ModelParts& parts) {
    if (g_panel && g_panel->isVisible()) {
        g_panel->putAway();
        return;
    }
    if (!g_panel) {
        g_panel = new DropBasket(parts);
    }
    g_panel->show();
    parts.manager.defaults().set(shownKey, true);
}

void DropBasket::putAway() {
    // The place is saved while the panel is still visible, because moveEvent() ignores moves of a
    // hidden one.
    savePlace();
    hide();
    m_manager.defaults().set(shownKey, false);
}

std::vector<std::string> DropBasket::linksIn(const QMimeData& data) {
    std::vector<std::string> links;
    // A URL list takes precedence over text: once the data has one, the text isn't looked at, even
    // if no URL in the list qualifies. Order and duplicates are kept.
    if (data.hasUrls()) {
        for (const QUrl& url : data.urls()) {
            if (url.isLocalFile()) {
                const QString path = url.toLocalFile();
                // The extension is compared in lower case, so "Page.WEBLOC" counts too. Other
                // local files are skipped without stopping the loop, so a mixed drop still yields
                // its usable links.
                if (unicode::lowercased(fileExtension(path.toStdString())) == "webloc" &&
                    usableWebloc(path)) {
                    links.push_back(url.toString(QUrl::FullyEncoded).toStdString());
                }
                continue;
            }
            const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
            if (isWebLink(text)) {
                links.push_back(text);
            }
        }
        return links;
    }
    if (data.hasText()) {
        // The whole trimmed text has to be one link. It isn't split into lines or searched for
        // links inside a sentence.
        const std::string text = unicode::trimWhitespace(data.text().toStdString());
        if (isWebLink(text)) {
            links.push_back(text);
        }
    }
    return links;
}

size_t DropBasket::takeDrop(Intake& intake, const QMimeData& data) {
    const std::vector<std::string> links = linksIn(data);
    for (const std::string& link : links) {
        if (auto url = Url::parse(link)) {
            intake.handleIncoming(*url);
        }
    }
    // dropEvent() reads a count of 0 as "nothing usable here" and refuses the drop.
    return links.size();
}

DropBasket::DropBasket(const ModelParts& parts)
    : QWidget(nullptr), m_manager(parts.manager), m_desktop(parts.desktop), m_intake(parts.intake) {
    setObjectName("dropBasket");
    // The panel takes no focus, here and in the attributes below, so showing or clicking it leaves
    // the keyboard with the window the user is working in.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                   Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Closing only hides the widget, so g_panel stays valid and the next toggle() shows the same
    // panel.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setAcceptDrops(true);
    setFixedSize(panelSide, panelSide);
    setWindowTitle(QString::fromStdString(L("Ô thả link nổi")));
    setToolTip(QString::fromStdString(
        L("Kéo link từ bất kỳ đâu thả vào đây để tải. Kéo để di chuyển, bấm đúp để mở Mirelund.")));

    m_grow = new QVariantAnimation(this);
    m_grow->setObjectName("grow");
    SheetStyle::springMotion(*m_grow, 0.25);
    connect(m_grow, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_scale = value.toDouble();
        // The mask has to follow every animation step. With a mask left at the resting size, the
        // growing circle would be clipped at its old edge.
        updateMask();
        update();
    });
    connect(&parts.model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        // caption() depends on the items and the total speed, so other changes of the manager need
        // no repaint.
        if (field == DownloadManager::Field::items || field == DownloadManager::Field::speeds) {
            update();
        }
    });
    // The panel is still hidden at this point, so moveEvent() doesn't write the restored or
    // default position back to the defaults.
    place();
}

void DropBasket::place() {
    if (auto saved = m_manager.defaults().string(placeKey)) {
        std::istringstream in(*saved);
        int x = 0;
        int y = 0;
        // savePlace() writes four numbers, but only the first two are needed because the size is
        // fixed. Text that doesn't start with two integers falls through to the default place.
        if (in >> x >> y) {
            move(x, y);
            return;
        }
    }
    // First time: 130 px in from the right edge of the usable screen, the
    // bottom edge at half its height.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // On a 1920 by 1080 area starting at 0,0 this gives x = 1790 and y = 540 - 92 = 448. The
        // 92 px panel then ends 38 px before the right edge.
        const QRect area = screen->availableGeometry();
        move(area.x() + area.width() - 130, area.y() + area.height() / 2 - panelSide);
    }
}

void DropBasket::savePlace() {
    std::ostringstream out;
    out << x() << ' ' << y() << ' ' << width() << ' ' << height();
    m_manager.defaults().set(placeKey, out.str());
}

void DropBasket::setTarget(bool target) {
    // Repeated calls with the same value must not restart a running animation.
    if (m_target == target) {
        return;
    }
    m_target = target;
    m_grow->stop();
    // Starting from the current scale rather than from 1.0 or 1.1 avoids a jump when a drag leaves
    // before the growth has finished.
    m_grow->setStartValue(m_scale);
    m_grow->setEndValue(target ? 1.1 : 1.0);
    m_grow->start();
    update();
}

QString DropBasket::caption() const {
    const DownloadManager& manager = m_manager;
    // One active item is enough to switch to the speed, and the figure shown is the total of the
    // manager, not that of the item found.
    for (const DownloadItem& item : manager.items()) {
        if (item.state.isActive()) {
            return QString::fromStdString(Fmt::speed(manager.totalSpeed()));
        }
    }
    return QString::fromStdString(L("Thả link"));
}

void DropBasket::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // With the origin at the panel's centre, scaling grows the body evenly on all sides. All
    // coordinates below are relative to that centre.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(m_scale, m_scale);
    const QRectF body(-bodySide / 2.0, -bodySide / 2.0, bodySide, bodySide);

    QLinearGradient fill(body.topLeft(), body.bottomRight());
    fill.setColorAt(0, Theme::indigo());
    fill.setColorAt(1, Theme::violet());
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(body);

    // The border sits inside the circle's edge.
    const double line = m_target ? 4.0 : 1.5;
    QPen border(m_target ? Theme::amber() : QColor(255, 255, 255, 64), line);
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(body.adjusted(line / 2, line / 2, -line / 2, -line / 2));

    Symbols::paint(painter, QRectF(-15, -22, 30, 30),
                   m_target ? "tray.and.arrow.down.fill" : "arrow.down", 26, Qt::white);

    QFont font = painter.font();
    font.setPixelSize(9);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255, 217));
    // The text box is 68 px wide and starts 10 px below the centre, just under the symbol, whose
    // box ends at 8.
    painter.drawText(QRectF(-bodySide / 2.0 + 6, 10, bodySide - 12, 14), Qt::AlignCenter,
                     caption());
}

void DropBasket::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    // The window system moves the panel where it can (Wayland included);
    // elsewhere it follows the pointer.
    if (windowHandle() && windowHandle()->startSystemMove()) {
        return;
    }
    // Set only for the fallback drag. It makes mouseMoveEvent() move the panel and keeps
    // moveEvent() from saving until the button is released.
    m_pressed = true;
    // Keeps the grabbed point under the pointer: a press at (1800, 460) on a panel at (1790, 448)
    // stores (10, 12), and a pointer at (1700, 400) then puts the corner at (1690, 388).
    m_pressOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void DropBasket::mouseMoveEvent(QMouseEvent* event) {
    if (m_pressed) {
        move(event->globalPosition().toPoint() - m_pressOffset);
    }
}

void DropBasket::mouseReleaseEvent(QMouseEvent*) {
    if (m_pressed) {
        m_pressed = false;
        savePlace();
    }
}

void DropBasket::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_desktop.raiseWindow();
    }
}

void DropBasket::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu;
    connect(menu.addAction(QString::fromStdString(L("Ẩn ô thả"))), &QAction::triggered, this,
            [this] { putAway(); });
    menu.exec(event->globalPos());
}

void DropBasket::dragEnterEvent(QDragEnterEvent* event) {
    // Only a copy is offered: a move would have the source delete what was
    // dragged once the drop is reported done.
    if (!(event->possibleActions() & Qt::CopyAction) || linksIn(*event->mimeData()).empty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    setTarget(true);
}

void DropBasket::dragLeaveEvent(QDragLeaveEvent*) {
    setTarget(false);
}

void DropBasket::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the hovered look has to be ended here, whether or
    // not the drop is taken.
    setTarget(false);
    if (!(event->possibleActions() & Qt::CopyAction) ||
        takeDrop(m_intake, *event->mimeData()) == 0) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DropBasket::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // In a move run by the window system m_pressed stays false, so these events are what saves the
    // new place. In the fallback drag the release saves it once.
    if (isVisible() && !m_pressed) {
        savePlace();
    }
}

void DropBasket::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Window managers following the EWMH remove the desktop and state properties when a window is
    // withdrawn, so hiding loses them and each show has to ask again.
    joinAllWorkspaces();
    // Asked at every show: a compositor may have started or stopped since.
    m_masked = needsRoundMask(QGuiApplication::platformName(), compositing());
    updateMask();
}

bool DropBasket::needsRoundMask(QStringView platform, bool compositing) {
    return platform == u"xcb" && !compositing;
}

QRegion DropBasket::roundMask(double scale) {
    // Whole pixels of the body's circle, centred in the panel. The mask has
    // no soft edge: it keeps one pixel inside the antialiased rim, which
    // would otherwise show as a dark fringe blended with black.
    const int side = std::min(panelSide, static_cast<int>(std::lround(bodySide * scale)));
    const int inset = (panelSide - side) / 2 + 1;
    return QRegion(inset, inset, side - 2, side - 2, QRegion::Ellipse);
}

void DropBasket::updateMask() {
    if (m_masked) {
        setMask(roundMask(m_scale));
    } else if (!mask().isEmpty()) {
        clearMask();
    }
}

bool DropBasket::compositing() {
#if defined(KESTO_HAVE_XCB) && QT_CONFIG(xcb)
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        return true;
    }
    xcb_connection_t* connection = x11->connection();
    // The manager of the panel's screen holds the selection _NET_WM_CM_S<n>.
    const auto window = static_cast<xcb_window_t>(winId());
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    const xcb_window_t root = geometry ? geometry->root : xcb_window_t(XCB_WINDOW_NONE);
    free(geometry);
    int screen = 0;
    // Counts the screens until one has the panel's root window. On the second screen the count is
    // 1 and the selection is _NET_WM_CM_S1.
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem;
         xcb_screen_next(&it), ++screen) {
        if (it.data->root == root) {
            break;
        }
    }
    const xcb_atom_t selection = internAtom(connection, "_NET_WM_CM_S" + std::to_string(screen));
    if (selection == XCB_ATOM_NONE) {
        return false;
    }
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    // A compositing manager holds this selection for as long as it runs, so an owner means that
    // windows are blended.
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    free(owner);
    return owned;
#else
    return true;
#endif
}

void DropBasket::joinAllWorkspaces() {
#if defined(KESTO_HAVE_XCB) && QT_CONFIG(xcb)
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        return;
    }
    xcb_connection_t* connection = x11->connection();
    auto atom = [connection](const char* name) { return internAtom(connection, name); };
    const xcb_atom_t desktop = atom("_NET_WM_DESKTOP");
    const xcb_atom_t state = atom("_NET_WM_STATE");
    const xcb_atom_t sticky = atom("_NET_WM_STATE_STICKY");
    const auto window = static_cast<xcb_window_t>(winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // 0xFFFFFFFF is "every desktop"; a mapped window asks the window manager
    // through the root window, as the EWMH says.
    auto ask = [&](xcb_atom_t type, uint32_t first, uint32_t second) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = type;
        // The slots differ by message. A desktop request has the desktop first and the sender's
        // kind second; a state request has the action, then up to two properties, and the sender's
        // kind in the fourth.
        message.data.data32[0] = first;
        message.data.data32[1] = second;
        message.data.data32[2] = 0;
        message.data.data32[3] = 1;  // a normal application
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&message));
    };
    if (desktop != XCB_ATOM_NONE) {
        const uint32_t every = 0xFFFFFFFF;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL,
                            32, 1, &every);
        ask(desktop, every, 1);
    }
    if (state != XCB_ATOM_NONE && sticky != XCB_ATOM_NONE) {
        ask(state, 1, sticky);  // 1: add
    }
    // XCB buffers requests, so without the flush these could wait until something else is sent.
    xcb_flush(connection);
#endif
}

}  // namespace kesto
