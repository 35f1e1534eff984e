#pragma once

#include <chrono>
#include <memory>

#include "core/intake/page_fetcher.h"

namespace kesto {

// Fetches pages over HTTP(S) with libcurl, refusing anything that is not an
// HTML page of sane size before its body is read.
class CurlPageFetcher : public PageFetcher {
  public:
    // Pages of this size or more are not web pages the grabber reads.
    static constexpr size_t maxPageBytes = 8'000'000;

    struct Limits {
        // Connecting, and silence while receiving.
        std::chrono::seconds idle{15};
        // One page as a whole.
        std::chrono::seconds total{60};
    };

    CurlPageFetcher() = default;
    explicit CurlPageFetcher(Limits limits) : m_limits(limits) {}

    PageFetch fetch(const Url& url, std::stop_token stop) override;

    // The fetcher crawls share when none is given.
    static std::shared_ptr<PageFetcher> shared();

  private:
    Limits m_limits;
};

}  // namespace kesto
