#pragma once

#include <chrono>

// The process-wide libcurl set-up and the options every easy handle of Kesto
// starts from. CURL* handles travel as void* so that no header needs curl.h.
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
// content decoding by libcurl (Accept-Encoding is sent explicitly), and no wait
// for an unfinished name lookup when a request ends.
void applyCommonOptions(void* easy, const Timeouts& timeouts = {});

}  // namespace kesto::curl
