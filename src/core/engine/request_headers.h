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

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The header lines of one download request.
class RequestHeaders {
  public:
    // The item's headers that may be sent as they are (a token name, a clean
    // value, none of the framing or conditional headers the downloader sets
    // itself; a later name replaces an earlier one in any letter case), Kesto's own User-Agent when
    // none is given, "Accept-Encoding: identity", and with ranges the Range of the segment
    // (open-ended for an unknown size) and If-Range for a strong entity tag.
    static HeaderLines build(const std::map<std::string, std::string>& itemHeaders,
                             bool acceptsRanges, const Segment& segment,
                             const std::optional<std::string>& etag);
};

}  // namespace kesto
