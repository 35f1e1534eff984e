/*
 * Assembles the main window and ties its widgets to the shared model parts. Control runs in a
 * circle: a click or typed text changes the interface state, the visible list or the manager, and
 * their change signals bring the result back to the panels and the search field. The constructor
 * builds the widgets first and only then connects the signals and shows the initial state, since
 * those handlers use the widgets. The event handlers do two further jobs: they keep the window
 * within its screen, and they turn drops into tasks on the main executor.
 */
#include "app/window/main_window.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMoveEvent>
#include <QPainter>
#include <QPointer>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include "app/base/app_identity.h"
#include "app/kit/prominent_button.h"
#include "app/kit/screen_room.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/model/after_download.h"
#include "app/model/app_model.h"
#include "app/model/intake.h"
#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "app/model/toasts.h"
#include "app/model/visible_list.h"
#include "app/window/auto_pause_banner.h"
#include "app/window/dashboard_header.h"
#include "app/window/detail_panel.h"
#include "app/window/download_list.h"
#include "app/window/frame_pacer.h"
#include "app/window/sidebar.h"
#include "app/window/toast_bar.h"
#include "app/window/toast_slot.h"
#include "app/window/window_requests.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"
#include "core/support/executor.h"
#include "core/support/user_defaults.h"

namespace kesto {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Drawn over the whole window while a drag that it accepts hovers over it.
class DropOverlay : public QWidget {
  public:
    explicit DropOverlay(QWidget* parent) : QWidget(parent) {
        // Mouse events go through to the widgets underneath, so the overlay never takes a click.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // No background is filled in before paintEvent(), so the translucent fill there lets the
        // window show through.
        setAttribute(Qt::WA_NoSystemBackground);
        hide();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), Theme::material(palette(), 0.35));
        QPen pen(Theme::violet(), 3);
        // Qt counts dashes in pen widths: 8/3 of a 3 px pen makes dashes and gaps of 8 px each.
        pen.setDashPattern({8.0 / 3, 8.0 / 3});
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // The 3 px line reaches 1.5 px to each side of its path, so the 6 px inset keeps it whole
        // inside the overlay.
        p.drawRoundedRect(QRectF(rect()).adjusted(6, 6, -6, -6), 14, 14);
        p.setFont(Theme::title2());
        p.setPen(Theme::violet());
        p.drawText(rect(), Qt::AlignCenter, q(L("Thả link vào đây để tải")));
    }
};

// The icon is drawn once, with the parent's text colour and pixel ratio at this moment. Only the
// icon is visible, so the label reaches the user as the accessible name and the help as the
// tooltip.
QToolButton* toolButton(QWidget* parent, const char* symbol, const std::string& label,
                        const std::string& help) {
    auto* button = new QToolButton(parent);
    button->setIcon(QIcon(Symbols::pixmap(symbol, 16, Theme::primary(parent->palette()),
                                          parent->devicePixelRatioF())));
    button->setIconSize(QSize(16, 16));
    button->setText(q(label));
    button->setToolTip(q(help));
    button->setAccessibleName(q(label));
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setFixedSize(32, 28);
    return button;
}

}  // namespace

// URLs win over text: the text is looked at only when the drop carries no URLs. A drop with
// nothing usable, such as two links on two lines of plain text, posts no task and still returns
// true.
bool handleDrop(const ModelParts& parts, const QMimeData& data) {
    std::vector<std::string> links;
    if (data.hasUrls()) {
        for (const QUrl& url : data.urls()) {
            links.push_back(url.toString(QUrl::FullyEncoded).toStdString());
        }
    } else if (data.hasText()) {
        // A dropped text counts only when the whole of it is one URL.
        const QString text = data.text().trimmed();
        // Being valid is not enough: a single word parses as a relative URL, and only the missing
        // scheme gives it away.
        const QUrl url(text, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty() && !text.contains(QLatin1Char(' ')) &&
            !text.contains(QLatin1Char('\n'))) {
            links.push_back(url.toString(QUrl::FullyEncoded).toStdString());
        }
    }
    // The tasks run after this function has returned, when the model may be gone. The intake is
    // captured as a bare reference and guarded by the same check, so it must live at least as long
    // as the model.
    QPointer<AppModel> alive(&parts.model);
    for (const std::string& link : links) {
        // One task per link, as each would arrive on its own. Passed as
        // written: a dropped file's URL is no web link, and the intake reads
        // it or says why not.
        parts.executor.post([alive, &intake = parts.intake, link] {
            if (alive) {
                intake.handleIncoming(std::string_view(link));
            }
        });
    }
    return true;
}

MainWindow::MainWindow(const ModelParts& parts, WindowRequests* requests, QWidget* parent)
    : QMainWindow(parent),
      m_parts(parts),
      m_model(parts.model),
      m_manager(parts.manager),
      m_visible(parts.list),
      m_ui(parts.ui),
      m_intake(parts.intake),
      m_afterDownload(parts.afterDownload) {
    setWindowTitle(AppIdentity::visibleName());
    // Downloads change the list many times a frame; the screen shows one.
    new FramePacer(*this, parts.executor);
    // Wide enough for all columns with the sidebar at its narrowest: 200 for the sidebar, 1 for
    // the handle, 380 for the list, 1 for the divider and 300 for the details make 882.
    setMinimumSize(900, 540);
    // Only the starting size; fitToScreen() reduces it on a smaller screen once the window is
    // shown.
    resize(1180, 720);
    setAcceptDrops(true);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(1);
    m_sidebar = new Sidebar(parts, requests, splitter);
    m_sidebar->setMinimumWidth(200);
    m_sidebar->setMaximumWidth(280);
    splitter->addWidget(m_sidebar);

    auto* column = new QWidget(splitter);
    auto* columnRow = new QHBoxLayout(column);
    columnRow->setContentsMargins(0, 0, 0, 0);
    columnRow->setSpacing(0);
    auto* stack = new QWidget(column);
    stack->setMinimumWidth(380);
    auto* stackColumn = new QVBoxLayout(stack);
    stackColumn->setContentsMargins(0, 0, 0, 0);
    stackColumn->setSpacing(0);
    m_banner = new AutoPauseBanner(parts, stack);
    // `requests` may be null, and the banner's settings button then does nothing.
    m_banner->setOpenSettings([requests] {
        if (requests) {
            requests->openSettings();
        }
    });
    stackColumn->addWidget(m_banner);
    stackColumn->addWidget(new DashboardHeader(parts, stack));
    m_list = new DownloadList(parts, stack);
    // The list alone stretches, so it takes the height that the banner, header and toast leave.
    stackColumn->addWidget(m_list, 1);
    // The toast comes and goes with an animation that also moves the list's
    // bottom edge.
    m_toast = new ToastSlot(parts.toasts, stack);
    stackColumn->addWidget(m_toast);
    columnRow->addWidget(stack, 1);
    m_inspector = buildInspector();
    m_inspector->setParent(column);
    columnRow->addWidget(m_inspector);
    splitter->addWidget(column);
    // Extra width goes to the download column while the sidebar keeps its own. The sizes below add
    // up to the starting width: 220 + 960 = 1180.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({220, 960});
    setCentralWidget(splitter);

    m_overlay = new DropOverlay(splitter);

    buildToolbar();

    connect(&parts.ui, &InterfaceState::showInspectorChanged, this, [this] { inspectorChanged(); });
    connect(&parts.ui, &InterfaceState::selectionChanged, this, [this] { selectionShown(); });
    // A change of counts can mean that the selected item has been removed, so the detail column is
    // checked again as well.
    connect(&parts.list, &VisibleList::countsChanged, this, [this] {
        selectionShown();
        // The launcher badge follows state changes, never progress.
        m_afterDownload.updateDockBadgeSoon();
    });
    connect(&parts.list, &VisibleList::searchChanged, this, [this] {
        const QString text = q(m_visible.search());
        // Typing in the field comes back here through setSearch(). Setting the same text again
        // would move the cursor to the end while the user edits in the middle.
        if (m_search->text() != text) {
            m_search->setText(text);
        }
    });
    // The signals report changes only, so the state at start is applied by hand.
    inspectorChanged();
    selectionShown();
}

ToastBar& MainWindow::toastBar() const {
    return m_toast->bar();
}

// The bar holds the search field and the main commands, so the user gets no way to move or hide
// it: it is fixed in place, its toggle action is invisible and its context menu is blocked.
void MainWindow::buildToolbar() {
    auto* bar = new QToolBar(this);
    bar->setObjectName(QStringLiteral("mainToolbar"));
    bar->setMovable(false);
    bar->setFloatable(false);
    bar->toggleViewAction()->setVisible(false);
    bar->setContextMenuPolicy(Qt::PreventContextMenu);
    bar->setIconSize(QSize(16, 16));
    bar->setStyleSheet(
        QStringLiteral("QToolBar { border: none; padding: 6px 10px; spacing: 6px; }"));
    addToolBar(Qt::TopToolBarArea, bar);

    auto* add = new ProminentButton(q(L("Thêm link")), "plus", Theme::violet(),
                                    ProminentButton::Size::regular, bar);
    add->setObjectName(QStringLiteral("addLink"));
    add->setToolTip(q(L("Thêm link tải (Ctrl+N). Có link trong bộ nhớ tạm thì tự điền.")));
    connect(add, &QPushButton::clicked, this, [this] { m_intake.showAdd(); });
    bar->addWidget(add);

    // Takes all spare width and so pushes everything added after it to the right edge.
    auto* spacer = new QWidget(bar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);

    auto* details = toolButton(bar, "sidebar.trailing", L("Chi tiết"), L("Hiện/ẩn khung chi tiết"));
    details->setObjectName(QStringLiteral("toggleInspector"));
    // Flips only the stored flag; the panel itself follows through showInspectorChanged.
    connect(details, &QToolButton::clicked, this,
            [this] { m_ui.setShowInspector(!m_ui.showInspector()); });
    bar->addWidget(details);
    auto* pauseAll =
        toolButton(bar, "pause.fill", L("Tạm dừng hết"), L("Tạm dừng hết (Ctrl+Shift+P)"));
    pauseAll->setObjectName(QStringLiteral("pauseAll"));
    connect(pauseAll, &QToolButton::clicked, this, [this] { m_manager.pauseAll(true); });
    bar->addWidget(pauseAll);
    auto* resumeAll =
        toolButton(bar, "play.fill", L("Tiếp tục hết"), L("Tiếp tục hết (Ctrl+Shift+R)"));
    resumeAll->setObjectName(QStringLiteral("resumeAll"));
    connect(resumeAll, &QToolButton::clicked, this, [this] { m_manager.resumeAll(true); });
    bar->addWidget(resumeAll);

    m_search = new QLineEdit(bar);
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setPlaceholderText(q(L("Tìm tên tệp hoặc link")));
    // The label screen readers announce for the field.
    m_search->setAccessibleName(q(L("Tìm tên tệp hoặc link")));
    m_search->setClearButtonEnabled(true);
    // A line edit would otherwise take a dropped link as text; refusing it here lets the drag
    // reach the window's own drop handling.
    m_search->setAcceptDrops(false);
    m_search->setFixedWidth(240);
    m_search->addAction(QIcon(Symbols::pixmap("magnifyingglass", 14, Theme::secondary(palette()),
                                              devicePixelRatioF())),
                        QLineEdit::LeadingPosition);
    // Set before the connection below, so that restoring the current search does not count as a
    // new one.
    m_search->setText(q(m_visible.search()));
    connect(m_search, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_visible.setSearch(text.toStdString()); });
    bar->addWidget(m_search);
}

QWidget* MainWindow::buildInspector() {
    auto* inset = new QWidget(this);
    auto* row = new QHBoxLayout(inset);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* divider = new QFrame(inset);
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedWidth(1);
    divider->setStyleSheet(QStringLiteral("background: %1; border: none;")
                               .arg(Theme::ink(palette(), 0.12).name(QColor::HexArgb)));
    row->addWidget(divider);
    m_detail = new QStackedWidget(inset);
    m_detail->setFixedWidth(300);
    m_placeholder = new QLabel(q(L("Chọn một tệp để xem chi tiết")), m_detail);
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setWordWrap(true);
    m_placeholder->setObjectName(QStringLiteral("inspectorPlaceholder"));
    QPalette dim = m_placeholder->palette();
    dim.setColor(QPalette::WindowText, Theme::secondary(palette()));
    m_placeholder->setPalette(dim);
    // The order of the two pages is a contract with selectionShown(): index 0 is the placeholder
    // and index 1 the detail panel.
    m_detail->addWidget(m_placeholder);
    m_detail->addWidget(new DetailPanel(m_parts, m_detail));
    row->addWidget(m_detail);
    return inset;
}

void MainWindow::inspectorChanged() {
    m_inspector->setVisible(m_ui.showInspector());
}

void MainWindow::selectionShown() {
    // The selection may be hidden by the search and still be listed.
    const auto& selection = m_ui.selection();
    // The selection is only an id and can outlast its item. Once the model no longer finds it, the
    // placeholder comes back.
    const bool listed = selection && m_model.item(*selection) != nullptr;
    m_detail->setCurrentIndex(listed ? 1 : 0);
}

// Repeated calls with the same value stop at the check. When the value changes, the overlay is
// fitted to its parent again and raised above its siblings, so it covers them whatever was added
// or resized since.
void MainWindow::setDropTarget(bool on) {
    if (on == m_dropTarget) {
        return;
    }
    m_dropTarget = on;
    m_overlay->setGeometry(m_overlay->parentWidget()->rect());
    m_overlay->setVisible(on);
    m_overlay->raise();
}

void MainWindow::fitToScreen() {
    // In these states the size belongs to the window manager; changing it here would work against
    // that.
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized))
        return;
    const QSize fits = ScreenRoom::bounded(*this, size());
    if (fits != size())
        resize(fits);
    if (isVisible())
        ScreenRoom::keepOnScreen(*this);
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The window manager frames the window after it is shown: once the frame
    // is known, the size and place follow it.
    if (!m_framed && windowHandle() && !windowHandle()->frameMargins().isNull()) {
        // Set before the fit, which can move the window and so enter this handler again. It also
        // makes this a one-time fit: later moves by the user are not corrected here.
        m_framed = true;
        fitToScreen();
    }
}

// Entering the maximised or full-screen state passes through here too. The delayed fitToScreen()
// reads the state again and then returns without a change.
void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Leaving a maximised or full-screen state brings back a size chosen on
    // another screen, or before a panel took its room; the window manager
    // applies it after this event.
    if (event->type() == QEvent::WindowStateChange && isVisible())
        QTimer::singleShot(0, this, [this] { fitToScreen(); });
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // A spontaneous show comes from the window system, for example when a minimised window is
    // restored; only a show by the application itself fits the window and may start the guide.
    if (event->spontaneous()) {
        return;
    }
    fitToScreen();
    // The first-run guide, once the window is on screen; neither condition
    // is asked again after the wait.
    if (m_manager.defaults().boolean("onboarded").value_or(false) || m_ui.showOnboarding()) {
        return;
    }
    // The model is the timer's context, not the window: the guide is still requested if the window
    // goes away within the 600 ms, and dropped if the model does. The interface state must
    // therefore live as long as the model.
    QTimer::singleShot(600, &m_model, [&ui = m_ui] { ui.setShowOnboarding(true); });
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The overlay is made late in the constructor, so a resize is allowed to come before it
    // exists.
    if (m_overlay) {
        m_overlay->setGeometry(m_overlay->parentWidget()->rect());
    }
}

// Judges only the kind of data, not its content: any text lights up the overlay, and handleDrop()
// decides later whether it is a link.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* data = event->mimeData();
    if (!data || !(data->hasUrls() || data->hasText())) {
        event->ignore();
        return;
    }
    // Links are copied in, never moved away from where they came from.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    setDropTarget(true);
}

// Needs no check of the data, since Qt sends move events only after the enter event was accepted.
void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void MainWindow::dragLeaveEvent(QDragLeaveEvent* event) {
    setDropTarget(false);
    event->accept();
}

void MainWindow::dropEvent(QDropEvent* event) {
    // A drop ends the drag without a leave event, so the highlight has to be cleared here too.
    setDropTarget(false);
    if (event->mimeData()) {
        handleDrop(m_parts, *event->mimeData());
    }
    // Reports a copy back to the source, which would be free to delete its original after a move.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

}  // namespace kesto
