/*
 * Forces three GLib classes into being by briefly taking a reference to each, under a once-flag.
 */
#include "core/engine/dbus_types.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>

namespace kesto {

void prepareDBusTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The macros only register the types; g_type_class_ref is what runs the class set-up.
        for (const GType type : {G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_PROXY, SECRET_TYPE_SERVICE})
            g_type_class_unref(g_type_class_ref(type));
    });
}

}  // namespace kesto
