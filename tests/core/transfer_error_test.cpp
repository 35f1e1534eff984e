/*
 * Pins down the text shown for a failed transfer and whether the failure is final for its link. A
 * table runs each URL-loading code through describeError in Vietnamese and English and through
 * isPermanentLinkError. Further tests cover the host name put into lookup failures and errors from
 * other domains, whose own text is passed through. The language is set by scoped objects, so each
 * expectation depends on the one in force at that point.
 */
#include "core/model/transfer_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/model/localization.h"

namespace kesto {
namespace {

// One row gives a code, its text in both languages and whether retrying the same link is
// pointless.
struct MessageCase {
    int code;
    const char* vietnamese;
    const char* english;
    bool permanent;
};

// Texts shared by several codes are named once, so the rows below show which codes are meant to
// read alike.
const char* const kSecure = "Kết nối bảo mật tới máy chủ không an toàn hoặc bị lỗi.";
const char* const kSecureEn = "The secure connection to the server is unsafe or failed.";
const char* const kBadResponse = "Máy chủ trả lời không hợp lệ.";
const char* const kBadResponseEn = "The server sent an invalid response.";
const char* const kLogin = "Link cần đăng nhập.";
const char* const kLoginEn = "The link requires signing in.";
const char* const kRedirect = "Link chuyển hướng lỗi (vòng lặp hoặc trỏ tới chỗ không có).";
const char* const kRedirectEn =
    "The link redirects wrongly (a loop, or to a place that doesn't exist).";
const char* const kInvalid = "Link không hợp lệ.";
const char* const kInvalidEn = "The link is not valid.";
const char* const kMissing = "Không tìm thấy tệp (link hỏng hoặc hết hạn)";
const char* const kMissingEn = "File not found (broken or expired link)";
const char* const kCellular = "Mạng di động không cho tải lúc này.";
const char* const kCellularEn = "The mobile network doesn't allow downloads right now.";
const char* const kNoHost = "Không tìm thấy máy chủ — kiểm tra lại link.";
const char* const kNoHostEn = "Can't find the server — check the link.";

// The same text does not imply the same verdict: -1200 and -1202 read alike, yet only the second
// is permanent, and so it is with -1008 and -1100. The last rows have no text of their own and
// fall back to a general message carrying the number, which also holds for 0 and positive codes.
const MessageCase kMessages[] = {
    {-1003, kNoHost, kNoHostEn, false},
    {-1006, kNoHost, kNoHostEn, false},
    {-1009, "Máy đang không có mạng.", "This computer is offline.", false},
    {-1001, "Máy chủ không phản hồi (quá thời gian chờ).",
     "The server isn't responding (timed out).", false},
    {-1004, "Không kết nối được máy chủ.", "Can't connect to the server.", false},
    {-1005, "Kết nối bị ngắt giữa chừng.", "The connection was lost midway.", false},
    {-1200, kSecure, kSecureEn, false},
    {-1202, kSecure, kSecureEn, true},
    {-1201, kSecure, kSecureEn, true},
    {-1204, kSecure, kSecureEn, true},
    {-1203, kSecure, kSecureEn, true},
    {-1205, kSecure, kSecureEn, false},
    {-1206, kSecure, kSecureEn, false},
    {-1011, kBadResponse, kBadResponseEn, false},
    {-1017, kBadResponse, kBadResponseEn, false},
    {-1014, kBadResponse, kBadResponseEn, false},
    {-1013, kLogin, kLoginEn, true},
    {-1012, kLogin, kLoginEn, true},
    {-1007, kRedirect, kRedirectEn, true},
    {-1010, kRedirect, kRedirectEn, true},
    {-1002, kInvalid, kInvalidEn, true},
    {-1000, kInvalid, kInvalidEn, true},
    {-999, "Đã huỷ", "Cancelled", false},
    {-1103, kMissing, kMissingEn, false},
    {-1008, kMissing, kMissingEn, false},
    {-1100, kMissing, kMissingEn, true},
    {-1018, kCellular, kCellularEn, false},
    {-1020, kCellular, kCellularEn, false},
    {-1019, kCellular, kCellularEn, false},
    {-1022, "Máy chủ chỉ có http không an toàn.", "The server only offers insecure http.", true},
    {-1015, "Lỗi mạng (mã -1015).", "Network error (code -1015).", false},
    {-1016, "Lỗi mạng (mã -1016).", "Network error (code -1016).", false},
    {-1, "Lỗi mạng (mã -1).", "Network error (code -1).", false},
    {0, "Lỗi mạng (mã 0).", "Network error (code 0).", false},
    {7, "Lỗi mạng (mã 7).", "Network error (code 7).", false},
};

TEST(DescribeError, MessageTableInBothLanguages) {
    for (const auto& c : kMessages) {
        // Built once, before a language is chosen: the same error must read correctly in both, so
        // its text has to be picked when it is described.
        auto error = TransferError::url(c.code);
        {
            ScopedLanguage vietnamese(Language::vietnamese);
            EXPECT_EQ(describeError(error), c.vietnamese) << c.code;
        }
        {
            ScopedLanguage english(Language::english);
            EXPECT_EQ(describeError(error), c.english) << c.code;
        }
        // Asked outside both language scopes, since the verdict does not depend on the language.
        EXPECT_EQ(isPermanentLinkError(error), c.permanent) << c.code;
    }
}

TEST(DescribeError, HostLookupNamesTheHost) {
    ScopedLanguage vietnamese(Language::vietnamese);
    const std::string named = "Không tìm thấy máy chủ example.test — kiểm tra lại link.";
    // The host is optional so that "none given" and "given but empty" stay apart: the first falls
    // back to the failing URL, the second does not.
    struct Case {
        UrlError code;
        std::string failingUrl;
        std::optional<std::string> host;
        std::string expected;
    };
    // A host given by the caller goes before the one in the failing URL, so example.test is named
    // and not other.test. A host taken from the URL loses its port 8443, and a URL that cannot be
    // read leaves the message without a name.
    const Case cases[] = {
        {UrlError::cannotFindHost, "", std::string("example.test"), named},
        {UrlError::dnsLookupFailed, "http://other.test/x", std::string("example.test"), named},
        {UrlError::cannotFindHost, "https://example.test:8443/a/b.zip", std::nullopt, named},
        {UrlError::dnsLookupFailed, "https://example.test/", std::nullopt, named},
        // An empty host given by the caller wins over the failing URL's.
        {UrlError::cannotFindHost, "https://example.test/", std::string(), kNoHost},
        {UrlError::cannotFindHost, "", std::nullopt, kNoHost},
        {UrlError::cannotFindHost, "not a url", std::nullopt, kNoHost},
        // Other messages never name the host.
        {UrlError::timedOut, "https://example.test/", std::string("example.test"),
         "Máy chủ không phản hồi (quá thời gian chờ)."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeError(TransferError::url(c.code, c.failingUrl), c.host), c.expected)
            << static_cast<int>(c.code) << " " << c.failingUrl;
    }
    // The Vietnamese scope is still open here; the inner one takes over until the test ends.
    ScopedLanguage english(Language::english);
    EXPECT_EQ(describeError(TransferError::url(UrlError::cannotFindHost), std::string("a.test")),
              "Can't find the server a.test — check the link.");
}

TEST(DescribeError, OtherDomainsKeepTheirOwnText) {
    // English is in force on purpose of the checks below: the Vietnamese texts must come back
    // unchanged even so.
    ScopedLanguage english(Language::english);
    auto full = TransferError::posix(ENOSPC);
    EXPECT_EQ(full.code, ENOSPC);
    // With no text supplied, a POSIX error takes the system's own message for its number.
    EXPECT_EQ(describeError(full), std::strerror(ENOSPC));
    EXPECT_FALSE(isPermanentLinkError(full));

    // Same numbers as permanent URL-loading codes, other domains: never permanent.
    const TransferError others[] = {
        TransferError::posix(-1100, "custom"),
        TransferError::probe("Không tìm thấy tệp (link hỏng hoặc hết hạn)"),
        TransferError::other("Không lưu được", -1002),
    };
    EXPECT_EQ(describeError(others[0]), "custom");
    // A probe's message is already final: it is not looked up again.
    EXPECT_EQ(describeError(others[1]), "Không tìm thấy tệp (link hỏng hoặc hết hạn)");
    EXPECT_EQ(describeError(others[2]), "Không lưu được");
    for (const auto& e : others)
        EXPECT_FALSE(isPermanentLinkError(e)) << e.description;
}

}  // namespace
}  // namespace kesto
