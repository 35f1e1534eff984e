#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/engine/conditions_monitor.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kesto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.NetworkManager'>"
    "<property name='Metered' type='u' access='read'/>"
    "</interface></node>";

// A stand-in NetworkManager that answers its "Metered" property on a private
// bus, served from a thread of its own.
class FakeNetworkManager {
  public:
    explicit FakeNetworkManager(std::string address) : m_address(std::move(address)) {
        m_thread = std::thread([this] { serve(); });
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!m_ready && !m_failed && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ~FakeNetworkManager() {
        if (m_loop != nullptr) {
            g_main_loop_quit(m_loop);
        }
        m_thread.join();
    }
    bool ready() const { return m_ready; }
    std::atomic<guint32> metered{0};

  private:
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError**, gpointer self) {
        if (g_strcmp0(name, "Metered") != 0) {
            return nullptr;
        }
        return g_variant_new_uint32(static_cast<FakeNetworkManager*>(self)->metered.load());
    }

    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        if (connection != nullptr && node != nullptr) {
            static const GDBusInterfaceVTable vtable = {
                nullptr, &FakeNetworkManager::property, nullptr, {}};
            g_dbus_connection_register_object(connection, "/org/freedesktop/NetworkManager",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.NetworkManager", 0u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply != nullptr) {
                g_variant_unref(reply);
                m_loop = g_main_loop_new(context, FALSE);
                m_ready = true;
                g_main_loop_run(m_loop);
                g_main_loop_unref(m_loop);
            }
        }
        m_failed = !m_ready;
        g_clear_error(&error);
        if (node != nullptr) {
            g_dbus_node_info_unref(node);
        }
        if (connection != nullptr) {
            g_object_unref(connection);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string m_address;
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_failed{false};
};

TEST(ConditionsMonitorNetworkManager, MeteredVerdictFromTheSystemBus) {
    test::TempDir dir;
    const fs::path socket = dir.path() / "system_bus";
    const std::string address = "unix:path=" + socket.string();
    test::ChildProcess bus(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
        {}, dir.path() / "dbus.log");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(socket)) << bus.logText();
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1), 0);

    // A bus without NetworkManager: not metered.
    EXPECT_FALSE(ConditionsMonitor::networkManagerMetered());

    FakeNetworkManager manager(address);
    ASSERT_TRUE(manager.ready());
    struct Case {
        guint32 value;  // NMMetered
        bool metered;
    };
    const Case cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, false}};
    for (const Case& c : cases) {
        manager.metered = c.value;
        EXPECT_EQ(ConditionsMonitor::networkManagerMetered(), c.metered) << c.value;
    }
}

}  // namespace
}  // namespace kesto
