/*
 * Reads window titles back from the X server instead of asking Qt, so the comparison is with what
 * a window manager would find. One helper fetches a text property by the window's native id,
 * another fixes the property and type to the UTF-8 title, and the test checks a main window and
 * then a dialog before and after its title changes.
 */
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/base/app_identity.h"
#include "app/sheets/schedule_sheet.h"
#include "app/window/main_window.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// A text property of a top-level window as the window manager reads it.
std::string windowProperty(QWidget& window, const char* name, const char* type) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr) {
        ADD_FAILURE() << "not on X11";
        return {};
    }
    // This is Qt's own connection. The X server handles one connection's requests in order, so a
    // title Qt has already sent is in place when the read below arrives.
    xcb_connection_t* connection = x11->connection();
    auto atom = [connection](const char* atomName) {
        const auto cookie =
            xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(atomName)), atomName);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    // The length counts 32-bit units, so up to 16384 bytes come back. A property that is absent or
    // has another type yields an empty value.
    const auto cookie = xcb_get_property(connection, 0, static_cast<xcb_window_t>(window.winId()),
                                         atom(name), atom(type), 0, 4096);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    if (!reply) {
        return {};
    }
    // The value has no terminating zero to rely on, so the string is built from its reported
    // length.
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

std::string title(QWidget& window) {
    return windowProperty(window, "_NET_WM_NAME", "UTF8_STRING");
}

TEST(WindowTitles, TheWindowManagerShowsTheNameMirelund) {
    AppIdentity::apply();
    ModelHarness h;
    AppModel& model = h.build();
    MainWindow window(model.parts());
    window.show();
    EXPECT_EQ(title(window), "Mirelund");

    // Dialogs carry their own title and then the program's.
    ScheduleSheet sheet(model.parts(), &window);
    sheet.show();
    EXPECT_EQ(title(sheet), "Hẹn giờ tải — Mirelund");
    sheet.setWindowTitle(QStringLiteral("Thêm link tải"));
    EXPECT_EQ(title(sheet), "Thêm link tải — Mirelund");
}

}  // namespace
}  // namespace kesto
