/*
 * Sorts the outcome of a libcurl transfer into one UrlError number. errorCodeOf() reads the socket
 * errno and the certificate verdict from the handle and passes them with the CURLcode to
 * errorCodeFor(), a switch that keeps no state. The errno refines only connect, send and receive
 * failures, and the verify result only a failed peer verification; other results map by CURLcode
 * alone.
 */
#include "core/engine/curl_error_codes.h"

#include <curl/curl.h>

#include <cerrno>

#include "core/model/transfer_error.h"

namespace kesto::curl {

namespace {

// Gives a plain int because errorCodeFor() also returns the bare numbers 0 and -1.
constexpr int code(UrlError error) {
    return static_cast<int>(error);
}

// Socket errors that mean the machine has no route at all.
bool isOffline(long osErrno) {
    // EHOSTUNREACH is left out: one unreachable host does not prove the machine offline, so a
    // connect failing with it ends as cannotConnectToHost.
    return osErrno == ENETUNREACH || osErrno == ENETDOWN;
}

// Keeps date problems and missing trust chains apart and lumps the rest together: 10 gives
// serverCertificateHasBadDate, 18 gives serverCertificateHasUnknownRoot. A result of 0, where the
// chain itself raised no complaint, takes the default, so a failed verification still yields an
// error.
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
            // With ENETUNREACH this gives notConnectedToInternet, with ETIMEDOUT timedOut; any
            // other errno, 0 included, falls through to the general connect error.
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
        // The errno is not consulted for these, so even a timeout behind one of them reads as a
        // lost connection.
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
        // CURLE_SSL_CACERT is an alias of this value in current libcurl, so a case of its own
        // would be a duplicate label and not compile.
        case CURLE_PEER_FAILED_VERIFICATION:
            return tlsVerificationCode(sslVerifyResult);
        case CURLE_SSL_ISSUER_ERROR:
            return code(UrlError::serverCertificateHasUnknownRoot);
        case CURLE_SSL_CERTPROBLEM:
            return code(UrlError::clientCertificateRequired);
        case CURLE_SSL_CLIENTCERT:
            return code(UrlError::clientCertificateRejected);
        // The handshake, the TLS setup or a pin check failed here; the verify result is not looked
        // at, so no certificate date or root is blamed.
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
        // A CURLcode without a case, such as one added by a newer libcurl, ends here and stays
        // distinct from the 0 of success.
        default:
            return -1;  // unknown
    }
}

// Call it before the handle is reset, reused or cleaned up, since both values describe its latest
// transfer. They start at 0, which selects the general code wherever a refinement is absent.
int errorCodeOf(void* easy, int curlCode) {
    long osErrno = 0;
    long verifyResult = 0;
    curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    return errorCodeFor(curlCode, osErrno, verifyResult);
}

}  // namespace kesto::curl
