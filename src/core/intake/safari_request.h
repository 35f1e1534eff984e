#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/intake/bridge.h"
#include "core/support/json_fwd.h"

// The form in which the Safari handler hands a request to the application:
// "kesto://add?req=" followed by the compact JSON of a request record in
// base64url without padding. Opened without bringing the application forward.
namespace kesto::SafariRequest {

inline constexpr std::string_view urlPrefix = "kesto://add?req=";

// The URL for the extension's "req" value; nothing unless it is a JSON object
// or array.
std::optional<std::string> url(const Json& req);

// The "add" request a "kesto://add" URL carries: the first query item "req",
// percent-decoded, base64url-decoded and read as a request record. Anything
// malformed, and any other kind of request, gives nothing.
std::optional<Bridge::Request> decode(std::string_view url);

}  // namespace kesto::SafariRequest
