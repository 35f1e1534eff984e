/*
 * Performs one libcurl transfer on the calling thread and returns the curl result, HTTP status and
 * body. A fresh easy handle takes the shared options first and this call's own timeout and body
 * sink last. Failures are reported in the reply's curl code.
 */
#include "support/engine_request.h"

#include <curl/curl.h>

#include <memory>

#include "core/engine/curl_header_list.h"
#include "core/engine/curl_network_hooks.h"
#include "core/engine/curl_options.h"
#include "core/support/url.h"

namespace kesto::test {
namespace {

// libcurl treats any return other than the full byte count as a write error and aborts the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

EngineReply engineRequest(const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::chrono::milliseconds timeout) {
    curl::ensureGlobalInit();
    EngineReply reply;
    const auto parsed = Url::parse(url);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    // A URL that does not parse and a handle that cannot be created give the same code, with
    // status 0 and an empty body.
    if (!parsed || !easy) {
        reply.curlCode = CURLE_URL_MALFORMAT;
        return reply;
    }
    curl_easy_setopt(easy.get(), CURLOPT_URL, parsed->string().c_str());
    curl::applyCommonOptions(easy.get(),
                             curl::Timeouts{std::chrono::seconds(10), 1, std::chrono::seconds(10)});
    curl::HeaderList list;
    for (const auto& [name, value] : headers)
        list.set(name, value);
    // The hooks get the list with the caller's headers already in it, and it is attached to the
    // handle only after they ran.
    curl::applyNetworkHooks(easy.get(), *parsed, list);
    list.applyTo(easy.get());
    // Set after the shared options, because the last value given for an option wins.
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, long(timeout.count()));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &reply.body);
    reply.curlCode = curl_easy_perform(easy.get());
    // Read after a failed transfer too; the status stays 0 if no response arrived.
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

}  // namespace kesto::test
