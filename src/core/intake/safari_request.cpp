/*
 * Carries a request record through a link and back. url() serializes the JSON and encodes it, and
 * decode() undoes the layers in reverse: query, "req" item, base64url, JSON, request record. The
 * first layer that fails ends decode() with nothing, and no state is kept between calls.
 */
#include "core/intake/safari_request.h"

#include "core/support/base64.h"
#include "core/support/json.h"
#include "core/support/url.h"

namespace kesto::SafariRequest {

namespace {

// The value of the first query item called `name`, percent-decoded.
std::optional<std::string> queryItem(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = item.find('=');
        if (percentDecode(item.substr(0, eq)) != name)
            continue;
        // The first item with a matching name decides, so for "req&req=abc" the result is nothing
        // and the second item is not looked at.
        if (eq == std::string_view::npos)
            return std::nullopt;  // a name without a value
        return percentDecode(item.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> url(const Json& req) {
    if (!req.is_object() && !req.is_array())
        return std::nullopt;
    return std::string(urlPrefix) + base64UrlEncode(dumpJson(req));
}

std::optional<Bridge::Request> decode(std::string_view url) {
    const size_t question = url.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = url.substr(question + 1);
    // The fragment goes before the split into items; otherwise "#top" would end up in the last
    // item's value.
    query = query.substr(0, query.find('#'));
    auto value = queryItem(query, "req");
    if (!value)
        return std::nullopt;
    auto bytes = base64UrlDecode(*value);
    if (!bytes)
        return std::nullopt;
    auto json = parseJson(*bytes);
    if (!json)
        return std::nullopt;
    auto request = Bridge::Request::fromJson(*json);
    if (!request || request->kind != "add")
        return std::nullopt;
    return request;
}

}  // namespace kesto::SafariRequest
