#pragma once

#include <optional>
#include <string>

namespace kesto {

// Codes of the URL-loading error domain. The transport maps every libcurl
// result onto these, so the messages and the retry rules below are decided
// from one set of numbers whatever the transport said.
enum class UrlError : int {
    cancelled = -999,
    badUrl = -1000,
    timedOut = -1001,
    unsupportedUrl = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    redirectToNonExistentLocation = -1010,
    badServerResponse = -1011,
    userCancelledAuthentication = -1012,
    userAuthenticationRequired = -1013,
    zeroByteResource = -1014,
    cannotDecodeRawData = -1015,
    cannotDecodeContentData = -1016,
    cannotParseResponse = -1017,
    internationalRoamingOff = -1018,
    callIsActive = -1019,
    dataNotAllowed = -1020,
    appTransportSecurityRequiresSecureConnection = -1022,
    fileDoesNotExist = -1100,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateHasBadDate = -1201,
    serverCertificateUntrusted = -1202,
    serverCertificateHasUnknownRoot = -1203,
    serverCertificateNotYetValid = -1204,
    clientCertificateRejected = -1205,
    clientCertificateRequired = -1206,
};

// An error met while probing, downloading or fetching a page.
struct TransferError {
    enum class Domain {
        // The URL-loading system; `code` is a UrlError value (or another
        // negative code of that domain).
        urlLoading,
        // An operating-system error; `code` is the errno value (ENOSPC, ...).
        posix,
        // A failed link probe; `description` is its finished user message.
        probe,
        // Anything else; `description` says what happened.
        other,
    };

    Domain domain = Domain::other;
    int code = 0;
    // What the system says about the error, shown as is for errors outside
    // the URL-loading domain.
    std::string description;
    // The URL whose request failed, when known; its host names the server
    // in host-lookup messages.
    std::string failingUrl;

    static TransferError url(UrlError code, std::string failingUrl = {});
    static TransferError url(int code, std::string failingUrl = {});
    // The description defaults to the system's text for the errno value.
    static TransferError posix(int errnum, std::string description = {});
    static TransferError probe(std::string message);
    static TransferError other(std::string description, int code = 0);

    bool is(UrlError urlCode) const {
        return domain == Domain::urlLoading && code == static_cast<int>(urlCode);
    }

    bool operator==(const TransferError&) const = default;
};

// One short user message for an error, in the current language. `host` is the
// host of the failing link as the caller knows it; without one, the host of
// the error's failing URL is used. Only host-lookup failures name the host.
std::string describeError(const TransferError& error, const std::optional<std::string>& host = {});

// True when retrying the same link cannot help (bad link, redirect loop, login
// needed, untrusted certificate, ...), so the failure is not a network
// failure to resume later.
bool isPermanentLinkError(const TransferError& error);

}  // namespace kesto
