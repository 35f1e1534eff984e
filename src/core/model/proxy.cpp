/*
 * Checks a proxy setting and converts it to a URL and to and from JSON. Validation works on the
 * trimmed host, while the URL and both JSON forms use the host as stored.
 */
#include "core/model/proxy.h"

#include <string_view>

#include "core/support/json.h"
#include "core/support/json_writer.h"
#include "core/support/unicode.h"

namespace kesto::KestoNet {

std::string_view Proxy::trimmedHost() const {
    // Trimming only takes from the ends, so the trimmed text is the first
    // place it occurs.
    const std::string trimmed = unicode::trimHorizontalSpace(host);
    if (trimmed.empty())
        return {};
    // The view must point into host, because the local trimmed string dies on return. For " a.b "
    // it covers offset 1, length 3.
    return std::string_view(host).substr(host.find(trimmed), trimmed.size());
}

bool Proxy::isValid() const {
    const std::string_view trimmed = trimmedHost();
    if (trimmed.empty() || port < 1 || port > 65535)
        return false;
    // Checking code points, not bytes, lets letters outside ASCII through whole.
    for (char32_t c : unicode::toUtf32(trimmed)) {
        if (c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_')
            continue;
        // Invalid UTF-8 decodes to U+FFFD, which is not alphanumeric.
        if (!unicode::isAlphanumeric(c))
            return false;
    }
    return true;
}

std::string Proxy::url() const {
    // The comparison is exact, so "SOCKS" gives an http URL.
    return std::string(kind == "socks" ? "socks5" : "http") + "://" + host + ":" +
           std::to_string(port);
}

Json Proxy::toJson() const {
    Json object = Json::object();
    object["kind"] = kind;
    object["host"] = host;
    object["port"] = port;
    return object;
}

void Proxy::write(JsonWriter& w) const {
    w.beginObject();
    w.key("kind");
    w.string(kind);
    w.key("host");
    w.string(host);
    w.key("port");
    w.integer(port);
    w.endObject();
}

std::optional<Proxy> Proxy::fromJson(const Json& object) {
    auto kind = jsonString(object, "kind");
    auto host = jsonString(object, "host");
    auto port = jsonInt(object, "port");
    // A missing part rejects the whole object; the member defaults are not filled in.
    if (!kind || !host || !port)
        return std::nullopt;
    return Proxy{std::move(*kind), std::move(*host), *port};
}

}  // namespace kesto::KestoNet
