#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/segment.h"

namespace kesto {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The header lines of one download request.
class RequestHeaders {
  public:
    // Sent when the item's own headers name no User-Agent.
    static constexpr std::string_view kDefaultUserAgent = "Kesto/0.1 (Macintosh; arm64)";

    // Whether a header handed over with a link may be sent as is: a token
    // name, a value without CR, LF or NUL, and not one of the headers that
    // frame the message or make the answer conditional (the downloader sets
    // those itself, and a stray one would change what the status means).
    static bool isAcceptable(std::string_view name, std::string_view value);

    // The item's acceptable headers (a later name replaces an earlier one in
    // any letter case), the default User-Agent when none is given,
    // "Accept-Encoding: identity", and with ranges the Range of the segment
    // (open-ended for an unknown size) and If-Range for a strong entity tag.
    static HeaderList build(const std::map<std::string, std::string>& itemHeaders,
                            bool acceptsRanges, const Segment& segment,
                            const std::optional<std::string>& etag);
};

}  // namespace kesto
