#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "core/support/url.h"

namespace kesto {

// The outcome of fetching one page as HTML: its text, or the message telling
// why there is none.
struct PageFetch {
    std::optional<std::string> html;
    std::string error;
};

// Fetches pages for the site grabber. The grabber's crawl runs over this so
// that it can be tested without a network; CurlPageFetcher is the real one.
class PageFetcher {
  public:
    virtual ~PageFetcher() = default;
    // Called on the crawl's thread; must return soon after `stop` is requested.
    virtual PageFetch fetch(const Url& url, std::stop_token stop) = 0;
};

}  // namespace kesto
