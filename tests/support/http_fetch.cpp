/*
 * Runs one blocking request on a libcurl easy handle of its own and gathers the outcome in a
 * FetchResult. fetch() turns the options into handle settings; curl_easy_perform() then calls
 * onHeader and onBody, which both fill that same result. The status, final URL and time are read
 * from the handle afterwards, before it is freed.
 */
#include "support/http_fetch.h"

#include <curl/curl.h>

#include <mutex>

namespace kesto::test {

namespace {

// libcurl takes a return value other than the byte count passed in as a failed write and ends the
// transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<FetchResult*>(user)->body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* result = static_cast<FetchResult*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or a 100): only the last one's headers count.
        result->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto& [name, value] =
            result->headers.emplace_back(std::string(ascii::trim(line.substr(0, colon))),
                                         std::string(ascii::trim(line.substr(colon + 1))));
        // Growing a large body by doubling costs more than the transfer on loopback.
        if (ascii::equalsIgnoringCase(name, "Content-Length") && value.size() < 12) {
            // The leading zero lets an empty value parse as 0 instead of throwing, and under 12
            // characters cannot overflow: "5000000" gives 5,000,000. The mask keeps the
            // reservation below 8 GiB; this is only a capacity hint.
            result->body.reserve(std::stoull("0" + value) & ((1ULL << 33) - 1));
        }
    }
    return size * count;
}

}  // namespace

std::optional<std::string> FetchResult::header(std::string_view name) const {
    return findHeader(headers, name);
}

FetchResult fetch(const std::string& url, const FetchOptions& options) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    FetchResult result;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& line : options.headers) {
        headers = curl_slist_append(headers, line.c_str());
    }
    // Starts zeroed, so an empty first character later means that libcurl wrote no message.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
    curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
    // Without a proxy option, "*" exempts every host, so a proxy named in the environment is not
    // used either.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, options.proxy.empty() ? "*" : "");
    if (options.head) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    if (options.postBody) {
        // The explicit size lets the body hold null bytes. libcurl does not copy the data, so it
        // must stay alive until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(options.postBody->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.postBody->data());
    }
    if (options.followRedirects) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    }
    if (!options.caInfo.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.caInfo.c_str());
    }
    if (!options.userPassword.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERPWD, options.userPassword.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    }

    // An HTTP error such as 404 still gives CURLE_OK here; only the status tells it.
    CURLcode code = curl_easy_perform(curl);
    result.curlCode = code;
    if (code != CURLE_OK) {
        result.errorText = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
    char* effective = nullptr;
    // The string belongs to the handle, so it is copied before the cleanup.
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        result.effectiveUrl = effective;
    }
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &result.seconds);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return result;
}

}  // namespace kesto::test
