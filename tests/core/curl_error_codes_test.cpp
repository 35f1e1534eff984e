/*
 * Runs a table of libcurl results, each with an errno and a certificate verify result, through the
 * mapping to negative error codes, then tries the whole range of result numbers to see that none
 * becomes 0.
 */
#include "core/engine/curl_error_codes.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace kesto::curl {
namespace {

TEST(CurlErrors, EveryResultMapsToTheCodeItsMessageNeeds) {
    struct Case {
        CURLcode result;
        long osErrno;
        long verify;
        int expected;
    };
    // The result alone does not decide. CURLE_COULDNT_CONNECT gives -1004 with ECONNREFUSED, -1009
    // with ENETUNREACH and -1001 with ETIMEDOUT, and a failed verification is split by its verify
    // result in the same way.
    const Case cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, 0, 0, -1003},
        {CURLE_OPERATION_TIMEDOUT, 0, 0, -1001},
        {CURLE_RECV_ERROR, ECONNRESET, 0, -1005},
        {CURLE_SEND_ERROR, EPIPE, 0, -1005},
        {CURLE_RECV_ERROR, ETIMEDOUT, 0, -1001},
        {CURLE_PARTIAL_FILE, 0, 0, -1005},
        {CURLE_GOT_NOTHING, 0, 0, -1005},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, -1004},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, 0, -1009},
        {CURLE_COULDNT_CONNECT, ETIMEDOUT, 0, -1001},
        {CURLE_SSL_CONNECT_ERROR, 0, 0, -1200},
        {CURLE_PEER_FAILED_VERIFICATION, 0, 10, -1201},
        {CURLE_PEER_FAILED_VERIFICATION, 0, 9, -1204},
        {CURLE_PEER_FAILED_VERIFICATION, 0, 18, -1203},
        {CURLE_PEER_FAILED_VERIFICATION, 0, 62, -1202},
        {CURLE_TOO_MANY_REDIRECTS, 0, 0, -1007},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, 0, -1002},
        {CURLE_URL_MALFORMAT, 0, 0, -1000},
        {CURLE_WEIRD_SERVER_REPLY, 0, 0, -1011},
        {CURLE_ABORTED_BY_CALLBACK, 0, 0, -999},
        {CURLE_OUT_OF_MEMORY, 0, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorCodeFor(c.result, c.osErrno, c.verify), c.expected)
            << curl_easy_strerror(c.result) << " errno " << c.osErrno;
    }
    // No libcurl result may fall through to success.
    for (int result = 1; result < CURL_LAST; ++result) {
        // Starts at 1 because 0 is CURLE_OK. Errno and verify result are left at 0, so the
        // fallback must work without their help.
        EXPECT_NE(errorCodeFor(result, 0, 0), 0) << result;
    }
}

}  // namespace
}  // namespace kesto::curl
