#include "core/engine/curl_options.h"

#include <curl/curl.h>

#include <mutex>

namespace kesto::curl {

void ensureGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void applyCommonOptions(void* easy, const Timeouts& timeouts) {
    CURL* handle = static_cast<CURL*>(easy);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 16L);
    // Several connections must really be several connections.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(timeouts.connect).count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, timeouts.lowSpeedBytes);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(timeouts.lowSpeedTime.count()));
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    // A request ended while its host's name is still being looked up would
    // otherwise wait, on the transfer loop, for the lookup to give up (up to
    // half a minute when the name server is silent), and hold every other
    // download, a pause and the quit behind it. The lookup's own thread is
    // left to end by itself; it frees what it holds as it does.
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
}

}  // namespace kesto::curl
