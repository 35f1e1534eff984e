#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/engine/curl_header_list.h"
#include "core/model/proxy.h"
#include "core/support/url.h"

namespace kesto::KestoNet {

// The proxy every request set up from now on goes through; requests already
// under way keep theirs. The download manager sets it from the settings (none
// when the switch is off or the proxy is invalid). Safe from any thread.
void setProxy(std::optional<Proxy> proxy);
std::optional<Proxy> proxy();

// What the network services contribute to one request, taken as the request
// is set up.
struct NetSnapshot {
    std::optional<Proxy> proxy;
};
NetSnapshot snapshot();

// The address libcurl is given for a proxy: "http://host:port" for any kind
// but exactly "socks", which gives "socks5h://host:port" so that the proxy
// resolves names. The host is trimmed of blanks and tabs; a bare IPv6
// address gets its brackets. None when there is no proxy or its host is
// blank.
std::optional<std::string> proxyAddress(const std::optional<Proxy>& proxy);

// Sends the handle's traffic through the snapshot's proxy, for every host.
// Without one the handle is left alone, so libcurl's usual environment
// proxies (http_proxy, https_proxy, no_proxy) stay in effect.
void applyProxy(void* curlEasy, const NetSnapshot& snapshot);

// "Basic " and the Base64 of "user:password" in UTF-8.
std::string basicAuthorization(std::string_view user, std::string_view password);

// The "Authorization" value of the stored site login for the link's host;
// none without one. Never asks the user to unlock the keyring.
std::optional<std::string> storedAuthorization(const Url& url);
// storedAuthorization() where it can be told without asking the keyring
// (the look-ups of the last moments are kept); none otherwise.
std::optional<std::optional<std::string>> keptAuthorization(const Url& url);

// Adds an "Authorization" header from the stored site logins when the request
// has none. Credentials follow redirects only to the same host: libcurl's
// default, never CURLOPT_UNRESTRICTED_AUTH.
void authorize(const Url& url, curl::HeaderList& headers);

// Installs the network hooks: every request gets the current proxy, and
// those that ask for them the stored site logins (a downloader settles its
// login once per run instead). Done when the program starts and by
// setProxy(); harmless to call again.
void installNetworkHooks();

}  // namespace kesto::KestoNet
