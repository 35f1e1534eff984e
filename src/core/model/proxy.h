#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json_fwd.h"
#include "core/support/json_writer.h"

namespace kesto::KestoNet {

// The proxy server the settings hold. Any kind other than exactly "socks"
// means an HTTP/HTTPS proxy.
struct Proxy {
    std::string kind = "http";
    std::string host;
    int64_t port = 8080;

    // A host of letters, digits and ".-:[]_" once blanks and tabs are
    // trimmed, and a port in 1...65535; the kind is not examined.
    bool isValid() const;
    // The host without the blanks and tabs around it, as requests use it.
    std::string_view trimmedHost() const;
    // "socks5://host:port" or "http://host:port", the host as stored.
    std::string url() const;

    // {"kind":…,"host":…,"port":…}
    Json toJson() const;
    // The same object as compact text, keys in that order.
    void write(JsonWriter& writer) const;
    // All three keys required with their types; anything else gives none.
    static std::optional<Proxy> fromJson(const Json& object);

    bool operator==(const Proxy&) const = default;
};

}  // namespace kesto::KestoNet
