/*
 * Prepares libcurl easy handles for a request and turns their results into error codes. A caller
 * sets the common options, fills a HeaderList, runs the network hooks, which may add to that list,
 * and then applies the list to the handle. After the transfer, the handle is read for response
 * headers and for the details that refine an error. The installed hooks are shared by the whole
 * process under one mutex, while a HeaderList has no lock of its own.
 */
#include "core/engine/curl_support.h"

#include <curl/curl.h>

#include <cerrno>
#include <mutex>

#include "core/model/transfer_error.h"
#include "core/support/unicode.h"

namespace kesto::curl {

namespace {

constexpr int code(UrlError error) {
    return static_cast<int>(error);
}

CURL* asCurl(void* easy) {
    return static_cast<CURL*>(easy);
}

// Explicit ranges keep the answer independent of the locale, and bytes above 127 fall through to
// false whether char is signed or not.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// A function-local static is built on first use, by one thread, so the mutex is ready even for a
// call made during static initialisation.
std::mutex& hooksMutex() {
    static std::mutex mutex;
    return mutex;
}

NetworkHooks& hooks() {
    static NetworkHooks installed;
    return installed;
}

// Socket errors that mean the machine has no route at all.
bool isOffline(long osErrno) {
    // EHOSTUNREACH is not counted: on a failed connect it gives cannotConnectToHost, because one
    // unreachable host does not mean the machine is offline.
    return osErrno == ENETUNREACH || osErrno == ENETDOWN;
}

// Reached only after libcurl reported a failed peer check, so a verify result of 0 (no chain error
// recorded) also ends in the default case and never reads as success.
int tlsVerificationCode(long verifyResult) {
    // OpenSSL X509_V_ERR_* values, stable across versions.
    switch (verifyResult) {
        case 9:  // certificate is not yet valid
            return code(UrlError::serverCertificateNotYetValid);
        case 10:  // certificate has expired
            return code(UrlError::serverCertificateHasBadDate);
        case 2:   // unable to get issuer certificate
        case 18:  // self-signed leaf
        case 19:  // self-signed certificate in chain
        case 20:  // unable to get local issuer certificate
        case 21:  // unable to verify the first certificate
            return code(UrlError::serverCertificateHasUnknownRoot);
        default:
            return code(UrlError::serverCertificateUntrusted);
    }
}

}  // namespace

void ensureGlobalInit() {
    static std::once_flag once;
    // Threads that arrive during the first call wait for it to finish, so none goes on with a
    // half-initialised library.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void applyCommonOptions(void* easy, const Timeouts& timeouts) {
    CURL* handle = asCurl(easy);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // A 17th redirect fails with CURLE_TOO_MANY_REDIRECTS, which errorCodeFor turns into
    // httpTooManyRedirects.
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 16L);
    // Several connections must really be several connections.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Without this libcurl may use signals for its time-outs, which is unsafe in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The default 30 s becomes 30000 ms. The cast matters because curl_easy_setopt is variadic and
    // reads exactly a long.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(timeouts.connect).count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, timeouts.lowSpeedBytes);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(timeouts.lowSpeedTime.count()));
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
}

// Checks the syntax first, then the reserved names: "X-Id" passes, "X Id" fails on the space, and
// "Range" fails once lowercased.
bool isAllowedRequestHeader(std::string_view name, std::string_view value) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        if (!isTokenChar(c)) {
            return false;
        }
    }
    // A CR or LF would let the value start a header line of its own, and a NUL would cut the line
    // short where applyTo passes it as a C string.
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return false;
        }
    }
    // Entries must be written in lower case, since they are compared with the lowercased name.
    static constexpr std::string_view kReserved[] = {
        "host",
        "content-length",
        "transfer-encoding",
        "connection",
        "range",
        "if-range",
        "if-match",
        "if-none-match",
        "if-modified-since",
        "if-unmodified-since",
        "expect",
        "te",
        "upgrade",
        "keep-alive",
        "trailer",
        "proxy-connection",
    };
    const std::string key = unicode::lowercased(name);
    for (std::string_view reserved : kReserved) {
        if (key == reserved) {
            return false;
        }
    }
    return true;
}

// libcurl does not copy the list given to CURLOPT_HTTPHEADER, so this object must outlive the
// handle's use of it.
HeaderList::~HeaderList() {
    freeList();
}

// Replaces spelling and value together: setting "accept" after "Accept" leaves one entry, sent as
// "accept".
void HeaderList::set(std::string_view name, std::string_view value) {
    m_entries[unicode::lowercased(name)] = {std::string(name), std::string(value)};
}

// Rebuilds the list from the entries, so a later set() reaches the handle only through another
// applyTo. The previous list is freed first: no handle still in use may point to it.
void HeaderList::applyTo(void* easy) {
    freeList();
    curl_slist* list = nullptr;
    for (const auto& [key, entry] : m_entries) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        const std::string line =
            entry.second.empty() ? entry.first + ";" : entry.first + ": " + entry.second;
        // Append copies the line, so the temporary may go. It returns null on failure without
        // touching the old list, and the separate pointer keeps that list's head so it can still
        // be freed.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            break;
        }
        list = grown;
    }
    m_list = list;
    // With no entries the list is null, which clears custom headers set on the handle before.
    curl_easy_setopt(asCurl(easy), CURLOPT_HTTPHEADER, list);
}

void HeaderList::freeList() {
    if (m_list != nullptr) {
        curl_slist_free_all(static_cast<curl_slist*>(m_list));
        m_list = nullptr;
    }
}

std::optional<std::string> responseHeader(void* easy, const char* name) {
    curl_header* header = nullptr;
    // Index 0 takes the first of several headers with the same name, and -1 selects the last
    // request of a redirect chain.
    if (curl_easy_header(asCurl(easy), name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr) {
        return std::nullopt;
    }
    // The value belongs to the handle and may change with later libcurl calls, hence the copy.
    return std::string(header->value != nullptr ? header->value : "");
}

// The socket error refines only connect, send and receive failures, and the verify result only a
// failed peer check. For example, CURLE_COULDNT_CONNECT with ENETUNREACH gives
// notConnectedToInternet, but with ECONNREFUSED cannotConnectToHost.
int errorCodeFor(int curlCode, long osErrno, long sslVerifyResult) {
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_OK:
            return 0;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_NOT_BUILT_IN:
            return code(UrlError::unsupportedUrl);
        case CURLE_URL_MALFORMAT:
            return code(UrlError::badUrl);
        case CURLE_COULDNT_RESOLVE_HOST:
            return code(UrlError::cannotFindHost);
        case CURLE_COULDNT_CONNECT:
            if (isOffline(osErrno)) {
                return code(UrlError::notConnectedToInternet);
            }
            if (osErrno == ETIMEDOUT) {
                return code(UrlError::timedOut);
            }
            return code(UrlError::cannotConnectToHost);
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
        case CURLE_INTERFACE_FAILED:
        case CURLE_NO_CONNECTION_AVAILABLE:
            return code(UrlError::cannotConnectToHost);
        case CURLE_OPERATION_TIMEDOUT:
            return code(UrlError::timedOut);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            if (osErrno == ETIMEDOUT) {
                return code(UrlError::timedOut);
            }
            if (isOffline(osErrno)) {
                return code(UrlError::notConnectedToInternet);
            }
            return code(UrlError::networkConnectionLost);
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR:
        case CURLE_AGAIN:
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_UNRECOVERABLE_POLL:
            return code(UrlError::networkConnectionLost);
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP_RETURNED_ERROR:
        case CURLE_RANGE_ERROR:
        case CURLE_BAD_DOWNLOAD_RESUME:
            return code(UrlError::badServerResponse);
        case CURLE_BAD_CONTENT_ENCODING:
            return code(UrlError::cannotDecodeRawData);
        case CURLE_TOO_MANY_REDIRECTS:
            return code(UrlError::httpTooManyRedirects);
        case CURLE_FILESIZE_EXCEEDED:
            return code(UrlError::dataLengthExceedsMaximum);
        case CURLE_LOGIN_DENIED:
        case CURLE_AUTH_ERROR:
        case CURLE_REMOTE_ACCESS_DENIED:
            return code(UrlError::userAuthenticationRequired);
        case CURLE_REMOTE_FILE_NOT_FOUND:
            return code(UrlError::fileDoesNotExist);
        // A write or progress callback that refuses means we ended the
        // transfer ourselves.
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            return code(UrlError::cancelled);
        case CURLE_PEER_FAILED_VERIFICATION:
            // A verify result of 10, for instance, gives serverCertificateHasBadDate.
            return tlsVerificationCode(sslVerifyResult);
        case CURLE_SSL_ISSUER_ERROR:
            return code(UrlError::serverCertificateHasUnknownRoot);
        case CURLE_SSL_CERTPROBLEM:
            return code(UrlError::clientCertificateRequired);
        case CURLE_SSL_CLIENTCERT:
            return code(UrlError::clientCertificateRejected);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return code(UrlError::secureConnectionFailed);
        default:
            return -1;  // unknown
    }
}

// Call this before the handle is reset or cleaned up, as both details are read from it. The zeros
// they start from mean no refinement.
int errorCodeOf(void* easy, int curlCode) {
    long osErrno = 0;
    long verifyResult = 0;
    curl_easy_getinfo(asCurl(easy), CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(asCurl(easy), CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    return errorCodeFor(curlCode, osErrno, verifyResult);
}

// Replaces both hooks at once; an empty NetworkHooks removes them. A request that has already
// copied the old hooks still runs those.
void setNetworkHooks(NetworkHooks installed) {
    std::lock_guard lock(hooksMutex());
    hooks() = std::move(installed);
}

// Call this before headers.applyTo, because authorize changes only the HeaderList and not the
// handle.
void applyNetworkHooks(void* easy, const Url& url, HeaderList& headers) {
    NetworkHooks current;
    {
        std::lock_guard lock(hooksMutex());
        // The hooks run on a copy, outside the lock: a slow one does not hold up other requests,
        // and one that installs new hooks does not deadlock on the mutex.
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
        // Copied under the lock and called after it, for the same reasons as in applyNetworkHooks.
        applyProxy = hooks().applyProxy;
    }
    if (applyProxy) {
        applyProxy(easy);
    }
}

}  // namespace kesto::curl
