/*
 * Supplies outgoing requests with a process-wide proxy and with Basic credentials from the stored
 * site logins. setProxy() replaces the one shared value under a mutex and snapshot() copies it
 * out, so applyProxy() works on its own copy without holding the lock. The installed hooks take a
 * fresh snapshot each time they run, which is how a later setProxy() reaches new requests without
 * installing anything again.
 */
#include "core/engine/kesto_net.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <mutex>

#include "core/engine/curl_network_hooks.h"
#include "core/engine/site_logins.h"

namespace kesto::KestoNet {
namespace {

std::mutex& proxyMutex() {
    static std::mutex mutex;
    return mutex;
}

// Built on first use, so an initializer running before main() in another source file can already
// reach it.
std::optional<Proxy>& currentProxy() {
    static std::optional<Proxy> value;
    return value;
}

}  // namespace

void setProxy(std::optional<Proxy> proxy) {
    installNetworkHooks();
    std::lock_guard lock(proxyMutex());
    currentProxy() = std::move(proxy);
}

std::optional<Proxy> proxy() {
    std::lock_guard lock(proxyMutex());
    return currentProxy();
}

NetSnapshot snapshot() {
    return NetSnapshot{proxy()};
}

std::optional<std::string> proxyAddress(const std::optional<Proxy>& proxy) {
    if (!proxy)
        return std::nullopt;
    const std::string_view host = proxy->trimmedHost();
    if (host.empty())
        return std::nullopt;
    std::string address = proxy->kind == "socks" ? "socks5h://" : "http://";
    // A colon in the host means IPv6: ::1 with port 1080 ends as [::1]:1080, since without
    // brackets the port would read as part of the address.
    if (host.find(':') != std::string_view::npos && host.front() != '[')
        address += "[" + std::string(host) + "]";
    else
        address += host;
    return address + ":" + std::to_string(proxy->port);
}

void applyProxy(void* curlEasy, const NetSnapshot& snapshot) {
    const auto address = proxyAddress(snapshot.proxy);
    if (!address)
        return;
    CURL* easy = static_cast<CURL*>(curlEasy);
    curl_easy_setopt(easy, CURLOPT_PROXY, address->c_str());
    // A proxy the user chose carries everything, whatever no_proxy says.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
    const std::string plain = std::string(user) + ":" + std::string(password);
    // Four characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock() writes:
    // "a:b" needs 4 * ((3 + 2) / 3) + 1 = 5, and the returned length of 4 then cuts the NUL off.
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    encoded.resize(size_t(length));
    return "Basic " + encoded;
}

std::optional<std::string> storedAuthorization(const Url& url) {
    if (url.host().empty())
        return std::nullopt;
    const auto login = SiteLogins::find(url.host());
    if (!login)
        return std::nullopt;
    return basicAuthorization(login->user, login->password);
}

// An empty outer optional means the answer is not known yet; an outer one holding an empty inner
// one means there is no login to send, as for a link without a host.
std::optional<std::optional<std::string>> keptAuthorization(const Url& url) {
    if (url.host().empty())
        return std::optional<std::string>();
    const auto kept = SiteLogins::findKept(url.host());
    if (!kept)
        return std::nullopt;
    if (!*kept)
        return std::optional<std::string>();
    return std::optional(basicAuthorization((*kept)->user, (*kept)->password));
}

void authorize(const Url& url, curl::HeaderList& headers) {
    if (headers.entries().contains("authorization"))
        return;
    if (const auto value = storedAuthorization(url))
        headers.set("Authorization", *value);
}

void installNetworkHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl::setNetworkHooks(curl::NetworkHooks{
            [](void* easy) { applyProxy(easy, snapshot()); },
            [](const Url& url, curl::HeaderList& headers) { authorize(url, headers); }});
    });
}

namespace {
// Any program that links the network services (the download manager does)
// gets them on every request from the start, proxy or not.
[[maybe_unused]] const bool hooksAtStart = (installNetworkHooks(), true);
}  // namespace

}  // namespace kesto::KestoNet
