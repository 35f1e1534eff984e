#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/url.h"

// What every libcurl request of Kesto shares: one global initialisation, the
// common options, request headers, response header reading and the one table
// that turns libcurl results into the platform error codes of the messages.
// CURL* handles travel as void* so that no public header needs curl.h.
namespace kesto::curl {

// curl_global_init, once per process, from any thread.
void ensureGlobalInit();

struct Timeouts {
    // Time allowed to establish a connection (name lookup, TCP, TLS).
    std::chrono::seconds connect{30};
    // A transfer slower than lowSpeedBytes per second for lowSpeedTime counts
    // as timed out. There is never a total time-out on a transfer.
    long lowSpeedBytes = 1;
    std::chrono::seconds lowSpeedTime{30};
};

// Options every request shares: http and https only (redirects included),
// redirects followed, HTTP/1.1, no signals, the given idle time-outs, and no
// content decoding by libcurl (Accept-Encoding is sent explicitly).
void applyCommonOptions(void* easy, const Timeouts& timeouts = {});

// Whether a caller-supplied header may be sent as is: the name must be an
// HTTP token and the value free of CR, LF and NUL; framing and conditional
// headers (Host, Content-Length, Range, If-*...) are reserved for Kesto.
bool isAllowedRequestHeader(std::string_view name, std::string_view value);

// Owns a curl_slist of request headers. Later additions of a name replace
// earlier ones, ignoring case; "Name:" with no value removes libcurl's own.
class HeaderList {
  public:
    HeaderList() = default;
    ~HeaderList();
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    void set(std::string_view name, std::string_view value);
    const std::map<std::string, std::pair<std::string, std::string>>& entries() const {
        return m_entries;
    }
    // Builds the list and hands it to CURLOPT_HTTPHEADER; the list lives as
    // long as this object.
    void applyTo(void* easy);

  private:
    void freeList();

    // Keyed by the lower-case name; holds the name as written and the value.
    std::map<std::string, std::pair<std::string, std::string>> m_entries;
    void* m_list = nullptr;
};

// The value of a header of the last response (after redirects), by
// curl_easy_header; absent when the response did not carry it.
std::optional<std::string> responseHeader(void* easy, const char* name);

// The URL-loading error code (UrlError) for a libcurl result, with the
// socket error and the TLS verification result that refine it. Every libcurl
// result maps here; 0 only for success.
int errorCodeFor(int curlCode, long osErrno, long sslVerifyResult);
// The same, reading the refinements from the finished handle.
int errorCodeOf(void* easy, int curlCode);

// Proxy and site logins live in the network services; they install these
// hooks so that this module does not depend on them. Without them requests
// go out directly (libcurl's environment proxies stay in effect).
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
