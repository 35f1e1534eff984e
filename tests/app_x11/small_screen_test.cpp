#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/sheets/settings_window.h"
#include "app/window/main_window.h"
#include "support/fake_sheet_services.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

// A desktop panel along the bottom of the screen: a dock window that keeps
// its rows for itself, so the window manager leaves them out of the room
// windows get.
class Panel {
  public:
    explicit Panel(uint16_t height) {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        m_connection = x11 ? x11->connection() : nullptr;
        if (m_connection == nullptr) {
            return;
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const uint16_t width = screen->width_in_pixels;
        m_window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0,
                          static_cast<int16_t>(screen->height_in_pixels - height), width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const xcb_atom_t dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window,
                            atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &dock);
        const uint32_t strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, uint32_t(width - 1)};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window,
                            atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL, 32, 12, strut);
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, atom("_NET_WM_STRUT"),
                            XCB_ATOM_CARDINAL, 32, 4, strut);
        xcb_map_window(m_connection, m_window);
        xcb_flush(m_connection);
    }
    ~Panel() {
        if (m_connection != nullptr) {
            xcb_destroy_window(m_connection, m_window);
            xcb_flush(m_connection);
        }
    }

  private:
    xcb_atom_t atom(const char* name) {
        const auto cookie =
            xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(m_connection, cookie, nullptr), &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = 0;
};

// A laptop's 1366×768 screen with a 32-row panel, under a window manager.
class SmallScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_EQ(screen->geometry().size(), QSize(1366, 768));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return screen->availableGeometry().height() == 768 - 32; }, 5000))
            << "the window manager left the panel's rows in";
        m_room = screen->availableGeometry();
    }

    // The window manager follows a change of size or place in its own time.
    void expectWhollyInRoom(const QWidget& window, const char* when) const {
        (void)QTest::qWaitFor([&] { return m_room.contains(window.frameGeometry()); }, 2000);
        QApplication::processEvents();
        const QRect frame = window.frameGeometry();
        EXPECT_TRUE(m_room.contains(frame))
            << when << ": frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
            << frame.height() << " in " << m_room.width() << "x" << m_room.height();
    }

    // Framed by the window manager: a title bar above the content.
    static bool framed(const QWidget& window) {
        return QTest::qWaitFor([&] { return window.frameGeometry() != window.geometry(); }, 5000);
    }

  private:
    Panel m_panel{32};
    QRect m_room;
};

// The settings window opens with its frame wholly in the room left, on every
// tab, and its pages scroll to what does not fit.
TEST_F(SmallScreen, TheSettingsWindowOpensWhollyOnTheScreen) {
    test::ModelHarness h;
    h.build();
    test::FakeSheetServices services;
    SettingsWindow* window = SettingsWindow::showFor(h.model->parts(), services.services());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(framed(*window));
    for (const char* tab : {"general", "downloads", "network", "general"}) {
        window->setTab(QString::fromLatin1(tab));
        expectWhollyInRoom(*window, tab);
        EXPECT_EQ(window->width(), 560) << tab;
    }
    delete window;
}

// The main window's first size is taller than such a screen's room: it opens
// wholly in the room left, and so does a size brought back from a maximised
// window that was made before the panel took its rows.
TEST_F(SmallScreen, TheMainWindowOpensWhollyOnTheScreen) {
    test::ModelHarness h;
    h.build();
    MainWindow window(h.model->parts());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(framed(window));
    expectWhollyInRoom(window, "first shown");
    EXPECT_EQ(window.width(), 1180) << "the width had room and should be kept";

    window.showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMaximized(); }, 5000));
    // A size the window manager will bring back that is taller than the room.
    window.setGeometry(QRect(window.geometry().topLeft(), QSize(1180, 760)));
    window.showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isMaximized(); }, 5000));
    expectWhollyInRoom(window, "restored");
}

}  // namespace
}  // namespace kesto
