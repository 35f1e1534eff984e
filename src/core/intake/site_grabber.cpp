#include "core/intake/site_grabber.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/intake/curl_page_fetcher.h"
#include "core/support/ascii.h"
#include "core/support/unicode.h"

namespace kesto {

namespace {

// The value of `href|src \s* = \s* quote [^"'#]+ quote` starting at `at`, and
// where the match ends. Every step moves forward, so the scan stays linear
// however long an attribute is.
std::optional<std::pair<std::string_view, size_t>> attributeAt(std::string_view s, size_t at) {
    size_t i;
    if (ascii::startsWithIgnoringCase(s.substr(at), "href")) {
        i = at + 4;
    } else if (ascii::startsWithIgnoringCase(s.substr(at), "src")) {
        i = at + 3;
    } else {
        return std::nullopt;
    }
    while (i < s.size() && ascii::isSpace(s[i]))
        ++i;
    if (i >= s.size() || s[i] != '=')
        return std::nullopt;
    ++i;
    while (i < s.size() && ascii::isSpace(s[i]))
        ++i;
    if (i >= s.size() || (s[i] != '"' && s[i] != '\''))
        return std::nullopt;
    const size_t begin = ++i;
    while (i < s.size() && s[i] != '"' && s[i] != '\'' && s[i] != '#')
        ++i;
    if (i == begin || i >= s.size() || s[i] == '#')
        return std::nullopt;
    return std::pair{s.substr(begin, i - begin), i + 1};
}

// The scheme a reference starts with (RFC 3986), lower-cased; empty if none.
std::string schemeOf(std::string_view ref) {
    size_t i = 0;
    while (i < ref.size() && (std::isalnum(static_cast<unsigned char>(ref[i])) || ref[i] == '+' ||
                              ref[i] == '-' || ref[i] == '.')) {
        ++i;
    }
    if (i == 0 || i >= ref.size() || ref[i] != ':' ||
        !std::isalpha(static_cast<unsigned char>(ref[0]))) {
        return {};
    }
    std::string scheme(ref.substr(0, i));
    for (auto& c : scheme)
        c = ascii::lower(c);
    return scheme;
}

// Built in one pass: replacing in place would move the rest of the text for
// every occurrence, quadratic on an attribute full of "&amp;".
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, done)) {
        out.append(text, done, at - done);
        out.append(to);
        done = at + from.size();
    }
    out.append(text, done);
    return out;
}

// Calls fn with each attribute value, in document order.
template <typename Fn>
void forEachValue(std::string_view html, Fn&& fn) {
    for (size_t at = 0; at < html.size();) {
        auto match = attributeAt(html, at);
        if (!match) {
            ++at;
            continue;
        }
        at = match->second;
        fn(match->first);
    }
}

// The http(s) link an attribute value stands for, if any.
std::optional<Url> resolveLink(std::string_view value, const Url& base) {
    const std::string text = replaceAll(unicode::trimHorizontalSpace(value), "&amp;", "&");
    // Scripts, mail and data links are not web links (and must not be
    // resolved as relative paths).
    const std::string scheme = schemeOf(text);
    if (!scheme.empty() && scheme != "http" && scheme != "https")
        return std::nullopt;
    auto url = base.resolve(text);
    if (!url || !url->isHttp())
        return std::nullopt;
    return url;
}

std::string lowered(std::string text) {
    for (auto& c : text)
        c = ascii::lower(c);
    return text;
}

}  // namespace

SiteGrabber::SiteGrabber(std::shared_ptr<PageFetcher> fetcher)
    : m_fetcher(fetcher ? std::move(fetcher) : CurlPageFetcher::shared()) {}

std::optional<std::string> SiteGrabber::startError() const {
    std::lock_guard lock(m_mutex);
    return m_startError;
}

const std::set<std::string>& SiteGrabber::pageExt() {
    static const std::set<std::string> ext = {"",     "html", "htm", "php",  "asp",
                                              "aspx", "jsp",  "cgi", "shtml"};
    return ext;
}

std::vector<Url> SiteGrabber::links(std::string_view html, const Url& base) {
    std::vector<Url> out;
    // Pages repeat their links (menus, thumbnails): each distinct value is
    // resolved once.
    std::unordered_map<std::string_view, std::optional<Url>> resolved;
    forEachValue(html, [&](std::string_view value) {
        auto [at, added] = resolved.try_emplace(value);
        if (added)
            at->second = resolveLink(value, base);
        if (at->second)
            out.push_back(*at->second);
    });
    return out;
}

Url SiteGrabber::pageKey(const Url& url) {
    std::string path = url.path().empty() ? "/" : std::string(url.path());
    const std::string lowerPath = lowered(path);
    for (std::string_view index : {"index.html", "index.htm"}) {
        if (lowerPath.ends_with("/" + std::string(index))) {
            path.resize(path.size() - index.size());
            break;
        }
    }
    std::string text = std::string(url.scheme()) + "://";
    if (!url.user().empty() || !url.password().empty()) {
        text += url.user();
        if (!url.password().empty())
            text += ":" + std::string(url.password());
        text += "@";
    }
    text += lowered(std::string(url.host()));
    if (url.port())
        text += ":" + std::to_string(*url.port());
    text += path;
    if (url.query())
        text += "?" + std::string(*url.query());
    auto key = Url::parse(text);
    return key ? *key : url;
}

std::optional<std::string> SiteGrabber::fetchHTML(const Url& url, std::stop_token stop) {
    PageFetch page = m_fetcher->fetch(url, std::move(stop));
    if (!page.html) {
        std::lock_guard lock(m_mutex);
        m_lastError = page.error;
    }
    return std::move(page.html);
}

std::vector<SiteGrabber::Found> SiteGrabber::grab(const Url& start, const Options& options,
                                                  const Progress& progress, std::stop_token stop) {
    {
        std::lock_guard lock(m_mutex);
        m_startError.reset();
        m_lastError.reset();
    }
    m_pagesViewed = 0;
    const int levelLimit = std::max(options.depth, 0);
    const size_t maxPages = static_cast<size_t>(std::max(options.maxPages, 0));
    std::unordered_set<std::string> visited;
    // Page keys visited or waiting in a level. A page is queued once, and no
    // more pages are queued than the crawl may try: a level never grows with
    // every link of every page before it.
    std::unordered_set<std::string> queued{pageKey(start).string()};
    std::map<std::string, Found> found;
    std::vector<Url> level{start};
    bool startPage = true;

    for (int levelNumber = 0;; ++levelNumber) {
        std::vector<Url> next;
        for (const Url& pageUrl : level) {
            const std::string key = pageKey(pageUrl).string();
            if (visited.contains(key))
                continue;
            if (visited.size() >= maxPages)
                continue;
            if (stop.stop_requested())
                break;
            visited.insert(key);
            auto html = fetchHTML(pageUrl, stop);
            if (!html) {
                if (startPage) {
                    std::lock_guard lock(m_mutex);
                    m_startError = m_lastError;
                    return {};
                }
                continue;
            }
            startPage = false;
            ++m_pagesViewed;
            // A value met again on the same page changes nothing: its file
            // keeps its first page, its page is queued or dropped already.
            std::unordered_set<std::string_view> seen;
            forEachValue(*html, [&](std::string_view value) {
                if (!seen.insert(value).second)
                    return;
                auto link = resolveLink(value, pageUrl);
                if (!link || (options.sameHostOnly && link->host() != start.host()))
                    return;
                const std::string ext = lowered(link->pathExtension());
                if (pageExt().contains(ext)) {
                    if (levelNumber < options.depth && queued.size() < maxPages &&
                        queued.insert(pageKey(*link).string()).second)
                        next.push_back(std::move(*link));
                    return;
                }
                if (!options.extensions.empty() && !options.extensions.contains(ext))
                    return;
                std::string text = link->string();
                if (auto at = found.lower_bound(text); at == found.end() || at->first != text)
                    found.emplace_hint(at, std::move(text), Found{std::move(*link), pageUrl});
            });
            if (progress)
                progress(m_pagesViewed.load(), static_cast<int>(found.size()));
        }
        if (stop.stop_requested() || next.empty() || levelNumber >= levelLimit)
            break;
        level = std::move(next);
    }
    // std::map already holds them in URL text order.
    std::vector<Found> result;
    result.reserve(found.size());
    for (auto& [text, f] : found)
        result.push_back(std::move(f));
    return result;
}

}  // namespace kesto
