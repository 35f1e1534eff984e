/*
 * Builds the header list of one download request as a fresh vector of name and value pairs. The
 * item's permitted headers go in first through set, which keeps one entry per name whatever its
 * letter case. The agent, encoding and range lines are then appended directly, so they rely on the
 * filter having kept competing names out.
 */
#include "core/engine/request_headers.h"

#include <algorithm>
#include <array>

#include "core/engine/curl_header_list.h"
#include "core/engine/prober.h"
#include "core/support/ascii.h"

namespace kesto {

namespace {

// The map's keys differ by letter case, so "X-A" and "x-a" are two entries; the later one takes
// over the earlier one's position, spelling and value.
void set(HeaderLines& headers, std::string_view name, std::string value) {
    for (auto& header : headers) {
        if (ascii::equalsIgnoringCase(header.first, name)) {
            header = {std::string(name), std::move(value)};
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

HeaderLines RequestHeaders::build(const std::map<std::string, std::string>& itemHeaders,
                                  bool acceptsRanges, const Segment& segment,
                                  const std::optional<std::string>& etag) {
    HeaderLines headers;
    headers.reserve(itemHeaders.size() + 4);
    for (const auto& [name, value] : itemHeaders) {
        if (curl::isAllowedRequestHeader(name, value) &&
            !ascii::equalsIgnoringCase(name, "Accept-Encoding")) {
            set(headers, name, value);
        }
    }
    const bool hasAgent = std::ranges::any_of(headers, [](const auto& header) {
        return ascii::equalsIgnoringCase(header.first, "User-Agent");
    });
    if (!hasAgent) {
        headers.emplace_back("User-Agent", Prober::appUA());
    }
    headers.emplace_back("Accept-Encoding", "identity");
    if (acceptsRanges) {
        std::string range = "bytes=" + std::to_string(segment.next()) + "-";
        if (segment.end != Segment::openEnd) {
            range += std::to_string(segment.end);
        }
        headers.emplace_back("Range", std::move(range));
        // If-Range needs a strong tag, and a CR, LF or NUL would break the header line. The
        // explicit length 3 keeps the NUL in the searched set.
        if (etag && !etag->starts_with("W/") &&
            etag->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
            headers.emplace_back("If-Range", *etag);
        }
    }
    return headers;
}

}  // namespace kesto
