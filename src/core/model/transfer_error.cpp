/*
 * Builds error values for each domain and turns them into user messages and a retry decision. The
 * factories fill only the fields their domain uses and leave the rest at their defaults.
 * describeError and isPermanentLinkError both look at the domain first, because a code is a
 * UrlError only in the URL-loading domain. The two switches group the codes independently, so a
 * new code has to be placed in each.
 */
#include "core/model/transfer_error.h"

#include <cstring>

#include "core/model/localization.h"
#include "core/support/url.h"

namespace kesto {

namespace {

std::string systemErrorText(int errnum) {
    char buffer[256] = {};
    // The GNU strerror_r returns its text, which may or may not be `buffer`.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    // The text is copied into a string here because it may live in the local buffer, which ends
    // with this call.
    return text ? std::string(text) : "Error " + std::to_string(errnum);
}

// Gives an empty string both for an empty URL and for one that does not parse, so the caller has a
// single case to test for an unknown host.
std::string hostOfUrl(const std::string& url) {
    if (url.empty())
        return {};
    auto parsed = Url::parse(url);
    return parsed ? std::string(parsed->host()) : std::string();
}

}  // namespace

TransferError TransferError::url(UrlError code, std::string failingUrl) {
    // The cast to int selects the other overload, which does the work; passing the enum on would
    // call this function again.
    return url(static_cast<int>(code), std::move(failingUrl));
}

TransferError TransferError::url(int code, std::string failingUrl) {
    TransferError e;
    e.domain = Domain::urlLoading;
    e.code = code;
    e.failingUrl = std::move(failingUrl);
    return e;
}

TransferError TransferError::posix(int errnum, std::string description) {
    TransferError e;
    e.domain = Domain::posix;
    e.code = errnum;
    // The emptiness test runs before the move, so a given description is kept whole and the
    // system's text is looked up only when there is none.
    e.description = description.empty() ? systemErrorText(errnum) : std::move(description);
    return e;
}

// The code stays 0, since the message alone carries the outcome of a probe.
TransferError TransferError::probe(std::string message) {
    TransferError e;
    e.domain = Domain::probe;
    e.description = std::move(message);
    return e;
}

TransferError TransferError::other(std::string description, int code) {
    TransferError e;
    e.domain = Domain::other;
    e.code = code;
    e.description = std::move(description);
    return e;
}

std::string describeError(const TransferError& error, const std::optional<std::string>& host) {
    if (error.domain != TransferError::Domain::urlLoading)
        return error.description;

    // UrlError has int as its fixed underlying type, so casting a code that is not listed is well
    // defined and lands in the default case.
    switch (static_cast<UrlError>(error.code)) {
        case UrlError::cannotFindHost:
        case UrlError::dnsLookupFailed: {
            // A host the caller gave wins, even an empty one.
            std::string name = host ? *host : hostOfUrl(error.failingUrl);
            // Empty when the caller passed an empty host, or passed none and the failing URL gave
            // none; the message then leaves the name out.
            if (name.empty())
                return L("Không tìm thấy máy chủ — kiểm tra lại link.");
            return L("Không tìm thấy máy chủ %@ — kiểm tra lại link.", name);
        }
        case UrlError::notConnectedToInternet:
            return L("Máy đang không có mạng.");
        case UrlError::timedOut:
            return L("Máy chủ không phản hồi (quá thời gian chờ).");
        case UrlError::cannotConnectToHost:
            return L("Không kết nối được máy chủ.");
        case UrlError::networkConnectionLost:
            return L("Kết nối bị ngắt giữa chừng.");
        case UrlError::secureConnectionFailed:
        case UrlError::serverCertificateUntrusted:
        case UrlError::serverCertificateHasBadDate:
        case UrlError::serverCertificateNotYetValid:
        case UrlError::serverCertificateHasUnknownRoot:
        case UrlError::clientCertificateRejected:
        case UrlError::clientCertificateRequired:
            return L("Kết nối bảo mật tới máy chủ không an toàn hoặc bị lỗi.");
        case UrlError::badServerResponse:
        case UrlError::cannotParseResponse:
        case UrlError::zeroByteResource:
            return L("Máy chủ trả lời không hợp lệ.");
        case UrlError::userAuthenticationRequired:
        case UrlError::userCancelledAuthentication:
            return L("Link cần đăng nhập.");
        case UrlError::httpTooManyRedirects:
        case UrlError::redirectToNonExistentLocation:
            return L("Link chuyển hướng lỗi (vòng lặp hoặc trỏ tới chỗ không có).");
        case UrlError::unsupportedUrl:
        case UrlError::badUrl:
            return L("Link không hợp lệ.");
        case UrlError::cancelled:
            return L("Đã huỷ");
        case UrlError::dataLengthExceedsMaximum:
        case UrlError::resourceUnavailable:
        case UrlError::fileDoesNotExist:
            return L("Không tìm thấy tệp (link hỏng hoặc hết hạn)");
        case UrlError::internationalRoamingOff:
        case UrlError::dataNotAllowed:
        case UrlError::callIsActive:
            return L("Mạng di động không cho tải lúc này.");
        case UrlError::appTransportSecurityRequiresSecureConnection:
            return L("Máy chủ chỉ có http không an toàn.");
        // Listed codes without a message of their own, such as cannotDecodeRawData, come here
        // together with unlisted ones. For that one the user sees the number -1015.
        default:
            break;
    }
    return L("Lỗi mạng (mã %@).", error.code);
}

// Errors outside the URL-loading domain are never permanent here, whatever their code. The
// grouping is narrower than the messages suggest: resourceUnavailable shares its text with
// fileDoesNotExist, and secureConnectionFailed shares its text with the untrusted certificate, yet
// only the second of each pair counts as permanent.
bool isPermanentLinkError(const TransferError& error) {
    if (error.domain != TransferError::Domain::urlLoading)
        return false;
    switch (static_cast<UrlError>(error.code)) {
        case UrlError::httpTooManyRedirects:
        case UrlError::redirectToNonExistentLocation:
        case UrlError::unsupportedUrl:
        case UrlError::badUrl:
        case UrlError::userAuthenticationRequired:
        case UrlError::userCancelledAuthentication:
        case UrlError::fileDoesNotExist:
        case UrlError::appTransportSecurityRequiresSecureConnection:
        case UrlError::serverCertificateUntrusted:
        case UrlError::serverCertificateHasBadDate:
        case UrlError::serverCertificateNotYetValid:
        case UrlError::serverCertificateHasUnknownRoot:
            return true;
        default:
            return false;
    }
}

}  // namespace kesto
