/*
 * Keeps one process-wide set of hooks behind a mutex and runs copies of them after releasing it,
 * so a slow hook blocks no other thread and a hook may itself call setNetworkHooks() without
 * deadlock.
 */
#include "core/engine/curl_network_hooks.h"

#include <mutex>
#include <utility>

namespace kesto::curl {

namespace {

std::mutex& hooksMutex() {
    static std::mutex mutex;
    return mutex;
}

NetworkHooks& hooks() {
    static NetworkHooks installed;
    return installed;
}

}  // namespace

void setNetworkHooks(NetworkHooks installed) {
    std::lock_guard lock(hooksMutex());
    hooks() = std::move(installed);
}

void applyNetworkHooks(void* easy, const Url& url, HeaderList& headers) {
    // This copy may still run after setNetworkHooks() has replaced the original, so whatever a
    // hook captures must outlive such a call.
    NetworkHooks current;
    {
        std::lock_guard lock(hooksMutex());
        current = hooks();
    }
    if (current.applyProxy) {
        current.applyProxy(easy);
    }
    if (current.authorize) {
        current.authorize(url, headers);
    }
}

void applyProxyHook(void* easy) {
    std::function<void(void*)> applyProxy;
    {
        std::lock_guard lock(hooksMutex());
        applyProxy = hooks().applyProxy;
    }
    if (applyProxy) {
        applyProxy(easy);
    }
}

}  // namespace kesto::curl
