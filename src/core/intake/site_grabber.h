#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/intake/page_fetcher.h"
#include "core/support/url.h"

namespace kesto {

// Collects file links from web pages: fetches a start page, follows links to
// further pages up to a depth, and gathers the links that lead to files, each
// with the first page it was seen on. It downloads nothing but HTML pages.
class SiteGrabber {
  public:
    struct Options {
        // Link steps away from the start page that pages are followed; 0 (or
        // less) fetches the start page only.
        int depth = 1;
        // Keep only links on the start page's host, pages and files alike.
        bool sameHostOnly = true;
        // File extensions to keep, lower case without the dot; empty keeps all.
        std::set<std::string> extensions;
        // The most pages a crawl tries to fetch, successful or not.
        int maxPages = 200;
    };

    struct Found {
        Url url;   // the file
        Url page;  // where its link was first seen
        bool operator==(const Found&) const = default;
    };

    // Progress after each fetched page: pages viewed, files found so far.
    using Progress = std::function<void(int pagesViewed, int filesFound)>;

    explicit SiteGrabber(std::shared_ptr<PageFetcher> fetcher = nullptr);

    // Runs one crawl on the calling thread until done or `stop` is requested;
    // returns the files sorted by URL text. Never fails: a start page that
    // cannot be fetched gives nothing and sets startError().
    std::vector<Found> grab(const Url& start, const Options& options, const Progress& progress = {},
                            std::stop_token stop = {});

    // Readable from any thread while a crawl runs.
    std::optional<std::string> startError() const;
    int pagesViewed() const { return m_pagesViewed.load(); }

    // Path extensions that mark a link as a page rather than a file ("" is a
    // path without an extension).
    static const std::set<std::string>& pageExt();
    // The http(s) links of src and href attributes, in document order,
    // duplicates kept; links with a fragment are not picked up.
    static std::vector<Url> links(std::string_view html, const Url& base);
    // The key under which a page counts as visited: no fragment, lower-case
    // host, "/" for an empty path and a trailing index.html or index.htm cut.
    static Url pageKey(const Url& url);

  private:
    std::optional<std::string> fetchHTML(const Url& url, std::stop_token stop);

    std::shared_ptr<PageFetcher> m_fetcher;
    std::atomic<int> m_pagesViewed{0};
    mutable std::mutex m_mutex;
    std::optional<std::string> m_startError;
    std::optional<std::string> m_lastError;
};

}  // namespace kesto
