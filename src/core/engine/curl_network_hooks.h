#pragma once

#include <functional>

#include "core/engine/curl_header_list.h"
#include "core/support/url.h"

// Proxy and site logins live in the network services; they install these
// hooks so that the request code does not depend on them. Without them
// requests go out directly (libcurl's environment proxies stay in effect).
// CURL* handles travel as void* so that no header needs curl.h.
namespace kesto::curl {

struct NetworkHooks {
    // Adds the proxy options to a handle.
    std::function<void(void* easy)> applyProxy;
    // Adds an Authorization header from the stored site logins when the
    // request carries none.
    std::function<void(const Url& url, HeaderList& headers)> authorize;
};
void setNetworkHooks(NetworkHooks hooks);
// Runs both hooks, if installed.
void applyNetworkHooks(void* easy, const Url& url, HeaderList& headers);
// Runs the proxy hook alone, for requests whose login was settled before.
void applyProxyHook(void* easy);

}  // namespace kesto::curl
