#include "core/intake/curl_page_fetcher.h"

#include <curl/curl.h>

#include <memory>

#include "core/engine/curl_error_codes.h"
#include "core/engine/curl_header_list.h"
#include "core/engine/curl_network_hooks.h"
#include "core/engine/curl_options.h"
#include "core/engine/curl_response_header.h"
#include "core/engine/prober.h"
#include "core/model/localization.h"
#include "core/model/transfer_error.h"
#include "core/support/unicode.h"

namespace kesto {

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

enum class Refusal { none, httpStatus, notHtml, tooLarge };

struct Transfer {
    CURL* easy = nullptr;
    std::stop_token stop;
    std::string body;
    bool checked = false;
    Refusal refusal = Refusal::none;
    long status = 0;
};

std::string notAWebPage() {
    return L("Địa chỉ này không phải trang web (HTML) — hãy dán link của trang chứa các tệp.");
}

// A page over the limit is an HTML page all the same: telling the user it is
// not one would send them looking for another link to the same page.
std::string overTheLimit() {
    return L(
        "Trang này vượt quá giới hạn 8 MB nên không đọc được — hãy dán link của một trang "
        "nhỏ hơn chứa các tệp.");
}

// Decides on the final response from its headers alone, before any body byte
// is kept: error statuses, other content types and announced sizes too large.
void check(Transfer& t) {
    if (t.checked)
        return;
    t.checked = true;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status >= 400) {
        t.refusal = Refusal::httpStatus;
        return;
    }
    const std::string type = curl::responseHeader(t.easy, "Content-Type").value_or("text/html");
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (type.find("html") == std::string::npos) {
        t.refusal = Refusal::notHtml;
    } else if (length >= 0 && static_cast<size_t>(length) >= CurlPageFetcher::maxPageBytes) {
        t.refusal = Refusal::tooLarge;
    }
}

// At the end of each header block: a redirect that libcurl will follow (or an
// interim 1xx) is let through, the final response is judged before its body.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line != "\r\n" && line != "\n")
        return n;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200)
        return n;
    if (status >= 300 && status < 400 && curl::responseHeader(t.easy, "Location"))
        return n;
    check(t);
    return t.refusal == Refusal::none ? n : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    check(t);
    if (t.refusal != Refusal::none)
        return 0;
    const size_t n = size * count;
    t.body.append(data, n);
    // Servers that announce no length (or a false one) are cut off here.
    if (t.body.size() >= CurlPageFetcher::maxPageBytes) {
        t.refusal = Refusal::tooLarge;
        return 0;
    }
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

PageFetch CurlPageFetcher::fetch(const Url& url, std::stop_token stop) {
    curl::ensureGlobalInit();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return {std::nullopt, describeError(TransferError::url(UrlError::badUrl, url.string()))};
    Transfer t;
    t.easy = easy.get();
    t.stop = std::move(stop);

    curl::Timeouts timeouts;
    timeouts.connect = m_limits.idle;
    timeouts.lowSpeedTime = m_limits.idle;
    curl::applyCommonOptions(easy.get(), timeouts);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.string().c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    // A page is small: unlike a download it gets a limit on the whole fetch.
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, static_cast<long>(m_limits.total.count()));
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    curl::HeaderList headers;
    headers.set("User-Agent", Prober::appUA());
    headers.set("Accept", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.5");
    curl::applyNetworkHooks(easy.get(), url, headers);
    headers.applyTo(easy.get());

    const CURLcode rc = curl_easy_perform(easy.get());
    if (rc == CURLE_OK)
        check(t);  // an empty body never reached onBody
    if (t.refusal == Refusal::httpStatus) {
        return {std::nullopt, L("Trang không mở được (mã HTTP %@).", std::to_string(t.status))};
    }
    if (t.refusal == Refusal::notHtml)
        return {std::nullopt, notAWebPage()};
    if (t.refusal == Refusal::tooLarge)
        return {std::nullopt, overTheLimit()};
    if (rc != CURLE_OK) {
        const int code = curl::errorCodeOf(easy.get(), rc);
        return {std::nullopt,
                describeError(TransferError::url(code, url.string()), std::string(url.host()))};
    }
    // Invalid UTF-8 becomes U+FFFD rather than losing the page.
    return {unicode::toUtf8(unicode::toUtf32(t.body)), {}};
}

std::shared_ptr<PageFetcher> CurlPageFetcher::shared() {
    static const std::shared_ptr<PageFetcher> fetcher = std::make_shared<CurlPageFetcher>();
    return fetcher;
}

}  // namespace kesto
