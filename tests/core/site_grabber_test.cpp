#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/engine/prober.h"
#include "core/intake/curl_page_fetcher.h"
#include "core/intake/site_grabber.h"
#include "core/model/localization.h"
#include "support/fault_server.h"
#include "support/time_scale.h"
#include "support/url_texts.h"

namespace kesto {

using namespace std::chrono_literals;

namespace {

using test::texts;

Url url(std::string_view text) {
    return *Url::parse(text);
}

// Pages by URL text; any other URL fails with "404 <url>".
class FakeFetcher : public PageFetcher {
  public:
    explicit FakeFetcher(std::map<std::string, std::string> pages) : m_pages(std::move(pages)) {}
    PageFetch fetch(const Url& u, std::stop_token) override {
        std::lock_guard lock(m_mutex);
        m_fetched.push_back(u.string());
        auto it = m_pages.find(u.string());
        if (it == m_pages.end())
            return {std::nullopt, "404 " + u.string()};
        return {it->second, {}};
    }
    std::vector<std::string> fetched() const {
        std::lock_guard lock(m_mutex);
        return m_fetched;
    }

  private:
    std::map<std::string, std::string> m_pages;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_fetched;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs(const std::vector<SiteGrabber::Found>& found) {
    Pairs out;
    for (const auto& f : found)
        out.emplace_back(f.url.string(), f.page.string());
    return out;
}

// A small site: two levels of pages below the start, files on each, a page
// linked three ways, a file on another host and a link without extension.
std::map<std::string, std::string> site() {
    return {
        {"http://s.org/",
         R"(<a href="a.zip">A</a> <A HREF='docs/'>docs</A> <a href="docs/index.html">again</a>
            <a href="http://S.ORG/docs/">upper</a> <img src="/img/logo.png">
            <a href="http://cdn.org/c.zip">cdn</a> <a href="/x.PDF">x</a>
            <a href="/dl?id=1&amp;k=2">dl</a> <a href="/arc.rar">rar</a>)"},
        {"http://s.org/docs/",
         R"(<a href="../a.zip">A again</a> <a href="b.ZIP">B</a> <a href="deeper.html">deeper</a>)"},
        {"http://s.org/dl?id=1&k=2", R"(<a href="/from-dl.zip">z</a>)"},
        {"http://s.org/docs/deeper.html", R"(<a href="/deep.zip">deep</a>)"},
    };
}

}  // namespace

TEST(SiteGrabber, FindsLinksInAttributes) {
    const Url base = url("http://h.org/dir/page.html");
    struct Case {
        std::string html;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"(<a href="f.zip">)", {"http://h.org/dir/f.zip"}},
        {R"(<a HREF = 'f.zip' >)", {"http://h.org/dir/f.zip"}},
        {"<a href=\n\"/f.zip\">", {"http://h.org/f.zip"}},
        {R"(<img src="//cdn.org/i.png"><script SRC="/s.js">)",
         {"http://cdn.org/i.png", "http://h.org/s.js"}},
        {R"(<img data-src="lazy.png">)", {"http://h.org/dir/lazy.png"}},
        {R"(<a href="  f.zip	">)", {"http://h.org/dir/f.zip"}},
        {R"(<a href="q?a=1&amp;b=2">)", {"http://h.org/dir/q?a=1&b=2"}},
        {R"(<a href="f.zip"><a href="f.zip">)",
         {"http://h.org/dir/f.zip", "http://h.org/dir/f.zip"}},
        {R"(<a href="https://o.org/g">)", {"https://o.org/g"}},
        // Fragments, empty values, other schemes and unquoted values are not links.
        {R"(<a href="#top"><a href="f.zip#x"><a href=""><a href=f.zip>)", {}},
        {R"x(<a href="mailto:a@b.c"><a href="javascript:void(0)"><a href="ftp://h.org/f">)x", {}},
        {R"(<a href="data:text/plain,hi"><a href="file:///etc/passwd">)", {}},
        // A mismatched closing quote still ends the value.
        {R"(<a href="f.zip'>)", {"http://h.org/dir/f.zip"}},
        {R"(hrefhref="a.zip")", {"http://h.org/dir/a.zip"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts(SiteGrabber::links(c.html, base)), c.expected) << c.html;

    // A 100 kB attribute and a page of unclosed attributes stay quick and safe.
    const std::string huge = "<a href=\"" + std::string(100'000, 'a') + ".zip\">";
    auto one = SiteGrabber::links(huge, base);
    ASSERT_EQ(one.size(), 1u);
    std::string unclosed;
    for (int i = 0; i < 20'000; ++i)
        unclosed += "href=\"x ";
    const auto start = std::chrono::steady_clock::now();
    SiteGrabber::links(unclosed + std::string(200'000, 'b'), base);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(2s));
    // 6.4 MB of "&amp;" in one attribute: decoded in one pass (in place, it
    // took most of a minute).
    std::string query;
    for (int i = 0; i < 800'000; ++i)
        query += "x=1&amp;";
    const auto decoding = std::chrono::steady_clock::now();
    const auto many = SiteGrabber::links("<a href=\"/q?" + query + "\">", base);
    ASSERT_EQ(many.size(), 1u);
    EXPECT_EQ(many[0].query()->size(), query.size() - 800'000 * 4);
    EXPECT_EQ(many[0].query()->find("&amp;"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - decoding, test::scaled(8s));
}

TEST(SiteGrabber, PageKeysIgnoreWhatDoesNotChangeThePage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://H.Org", "http://h.org/"},
        {"http://h.org/a/#frag", "http://h.org/a/"},
        {"http://h.org/a/index.html", "http://h.org/a/"},
        {"http://h.org/a/INDEX.HTM", "http://h.org/a/"},
        {"http://h.org/a/myindex.html", "http://h.org/a/myindex.html"},
        {"http://h.org/a/?q=1", "http://h.org/a/?q=1"},
        {"https://h.org:8443/x", "https://h.org:8443/x"},
    };
    for (const auto& [in, key] : cases)
        EXPECT_EQ(SiteGrabber::pageKey(url(in)).string(), key) << in;
    EXPECT_NE(SiteGrabber::pageKey(url("http://h.org/?a=1")),
              SiteGrabber::pageKey(url("http://h.org/?a=2")));
}

TEST(SiteGrabber, CrawlsByDepthHostAndExtension) {
    struct Case {
        std::string name;
        SiteGrabber::Options options;
        Pairs expected;
        std::vector<std::string> fetched;
        int pages;
    };
    const std::string root = "http://s.org/", docs = "http://s.org/docs/",
                      dl = "http://s.org/dl?id=1&k=2", deeper = "http://s.org/docs/deeper.html";
    const std::vector<Case> cases = {
        {"depth 0",
         {0, true, {}, 200},
         {{"http://s.org/a.zip", root},
          {"http://s.org/arc.rar", root},
          {"http://s.org/img/logo.png", root},
          {"http://s.org/x.PDF", root}},
         {root},
         1},
        {"depth 1",
         {1, true, {}, 200},
         {{"http://s.org/a.zip", root},
          {"http://s.org/arc.rar", root},
          {"http://s.org/docs/b.ZIP", docs},
          {"http://s.org/from-dl.zip", dl},
          {"http://s.org/img/logo.png", root},
          {"http://s.org/x.PDF", root}},
         {root, docs, dl},
         3},
        {"depth 2, zip and pdf only",
         {2, true, {"zip", "pdf"}, 200},
         {{"http://s.org/a.zip", root},
          {"http://s.org/deep.zip", deeper},
          {"http://s.org/docs/b.ZIP", docs},
          {"http://s.org/from-dl.zip", dl},
          {"http://s.org/x.PDF", root}},
         {root, docs, dl, deeper},
         4},
        {"other hosts allowed",
         {0, false, {"zip"}, 200},
         {{"http://cdn.org/c.zip", root}, {"http://s.org/a.zip", root}},
         {root},
         1},
        {"page limit",
         {5, true, {"zip"}, 2},
         {{"http://s.org/a.zip", root}, {"http://s.org/docs/b.ZIP", docs}},
         {root, docs},
         2},
        {"depth 0, zip only", {0, true, {"zip"}, 200}, {{"http://s.org/a.zip", root}}, {root}, 1},
        {"no pages at all", {1, true, {}, 0}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        auto fetcher = std::make_shared<FakeFetcher>(site());
        SiteGrabber grabber(fetcher);
        std::vector<std::pair<int, int>> progress;
        auto found =
            grabber.grab(url(root), c.options, [&](int p, int f) { progress.emplace_back(p, f); });
        EXPECT_EQ(pairs(found), c.expected) << c.name;
        EXPECT_EQ(fetcher->fetched(), c.fetched) << c.name;
        EXPECT_EQ(grabber.pagesViewed(), c.pages) << c.name;
        EXPECT_EQ(progress.size(), static_cast<size_t>(c.pages)) << c.name;
        if (!progress.empty()) {
            EXPECT_EQ(progress.back().first, c.pages) << c.name;
        }
        EXPECT_EQ(grabber.startError(), std::nullopt) << c.name;
    }
}

TEST(SiteGrabber, FailedPagesAndCancellation) {
    // A start page that fails gives nothing, its message, and no progress.
    {
        auto fetcher = std::make_shared<FakeFetcher>(site());
        SiteGrabber grabber(fetcher);
        int calls = 0;
        auto found = grabber.grab(url("http://s.org/missing/"), {}, [&](int, int) { ++calls; });
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(grabber.startError(), "404 http://s.org/missing/");
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(grabber.pagesViewed(), 0);
    }
    // A later page failing is skipped; the next crawl starts clean.
    {
        auto pages = site();
        pages.erase("http://s.org/docs/");
        SiteGrabber grabber(std::make_shared<FakeFetcher>(pages));
        auto found = grabber.grab(url("http://s.org/"), {1, true, {"zip"}, 200});
        EXPECT_EQ(found.size(), 2u);  // a.zip and from-dl.zip
        EXPECT_EQ(grabber.startError(), std::nullopt);
        EXPECT_EQ(grabber.pagesViewed(), 2);
    }
    // Cancelling after the first page returns that page's files, fetching no more.
    {
        auto fetcher = std::make_shared<FakeFetcher>(site());
        SiteGrabber grabber(fetcher);
        std::stop_source source;
        auto found = grabber.grab(
            url("http://s.org/"), {3, true, {"zip"}, 200}, [&](int, int) { source.request_stop(); },
            source.get_token());
        EXPECT_EQ(pairs(found), (Pairs{{"http://s.org/a.zip", "http://s.org/"}}));
        EXPECT_EQ(fetcher->fetched(), std::vector<std::string>{"http://s.org/"});
    }
}

// A hostile page of tens of thousands of links, many of them repeats, costs
// time in proportion to its size: eight times the links may not take anything
// like sixty-four times as long, as a walk over earlier links for each one
// would. The time is this thread's CPU time, so waiting for a core on a busy
// machine is not counted; the two sizes take turns, five times each, and each
// is judged by its best turn, so a spell of load (page faults cost more then)
// falls on both rather than on one alone.
TEST(SiteGrabber, WorkGrowsInProportionToThePage) {
    const auto page = [](int n) {
        std::string html;
        for (int i = 0; i < n; ++i) {
            const std::string id = std::to_string(i);
            html += "<a href=\"f" + id + ".zip\"><a href=\"p" + id +
                    ".html\"><a href=\"same.zip\"><img src='next/'>";
        }
        return html;
    };
    const auto cpuNow = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    using Cpu = std::chrono::nanoseconds;
    struct Size {
        int n;
        std::string html;
        std::unique_ptr<SiteGrabber> grabber;
        Cpu crawl = Cpu::max();
        Cpu scan = Cpu::max();
    };
    const auto sized = [&](int n) {
        std::string html = page(n);
        // Every page links to every other: each is queued once, and only as
        // many as the crawl may fetch.
        auto grabber = std::make_unique<SiteGrabber>(
            std::make_shared<FakeFetcher>(std::map<std::string, std::string>{
                {"http://s.org/", html}, {"http://s.org/p1.html", html}}));
        return Size{n, std::move(html), std::move(grabber)};
    };
    Size small = sized(1'500);
    Size large = sized(12'000);
    const auto turn = [&](Size& size) {
        auto start = cpuNow();
        const auto found = size.grabber->grab(url("http://s.org/"), {2, true, {}, 20});
        size.crawl = std::min<Cpu>(size.crawl, cpuNow() - start);
        EXPECT_EQ(found.size(), static_cast<size_t>(size.n) + 1);
        start = cpuNow();
        const auto links = SiteGrabber::links(size.html, url("http://s.org/"));
        size.scan = std::min<Cpu>(size.scan, cpuNow() - start);
        EXPECT_EQ(links.size(), static_cast<size_t>(size.n) * 4);
    };
    for (int round = 0; round < 5; ++round) {
        turn(small);
        turn(large);
    }
    const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_LT(large.crawl, small.crawl * 24) << ms(small.crawl) << " ms, then " << ms(large.crawl);
    EXPECT_LT(large.scan, small.scan * 24) << ms(small.scan) << " ms, then " << ms(large.scan);
}

TEST(CurlPageFetcher, FetchesOnlyHtmlPagesOfSaneSize) {
    test::FaultServer server;
    test::Resource page;
    page.body = "<a href=\"f.zip\">caf\xC3\xA9 \xFF</a>";
    page.contentType = "text/html; charset=utf-8";
    server.addResource("/page", page);
    test::Resource notHtml;
    notHtml.body = "{}";
    notHtml.contentType = "application/json";
    server.addResource("/data", notHtml);
    // Too large a page must be refused without waiting for its body: these
    // servers go silent, so a fetcher that waited would run into its idle limit.
    test::Resource big;
    big.body = std::string(9'000'000, 'x');
    big.contentType = "text/html";
    big.faults.stallBeforeBody = true;
    server.addResource("/big", big);
    test::Resource unannounced = big;
    unannounced.faults = {};
    unannounced.faults.framing = test::Framing::chunked;
    unannounced.faults.stallAfterBytes = 8'100'000;
    server.addResource("/big-chunked", unannounced);
    test::Resource noType;
    noType.body = "<p>hi</p>";
    noType.contentType = "";
    server.addResource("/untyped", noType);
    server.addRedirect("/moved", 302, "/page");
    server.addRedirect("/to-ftp", 302, "ftp://127.0.0.1/x");
    server.addRedirect("/to-file", 302, "file:///etc/passwd");

    CurlPageFetcher fetcher({std::chrono::seconds(20), std::chrono::seconds(60)});
    auto get = [&](std::string_view path) { return fetcher.fetch(url(server.url(path)), {}); };
    const auto start = std::chrono::steady_clock::now();

    auto ok = get("/page");
    ASSERT_TRUE(ok.html) << ok.error;
    EXPECT_EQ(*ok.html, "<a href=\"f.zip\">caf\xC3\xA9 \xEF\xBF\xBD</a>");
    EXPECT_EQ(server.requestsFor("/page").back().header("User-Agent"), Prober::appUA());
    EXPECT_TRUE(get("/moved").html);
    EXPECT_TRUE(get("/untyped").html);

    const std::string notAPage =
        L("Địa chỉ này không phải trang web (HTML) — hãy dán link của trang chứa các tệp.");
    const std::string tooLarge =
        L("Trang này vượt quá giới hạn 8 MB nên không đọc được — hãy dán "
          "link của một trang nhỏ hơn chứa các tệp.");
    struct Case {
        std::string path;
        std::string error;
    };
    for (const Case& c :
         std::vector<Case>{{"/missing", L("Trang không mở được (mã HTTP %@).", 404)},
                           {"/data", notAPage},
                           {"/big", tooLarge},
                           {"/big-chunked", tooLarge}}) {
        auto r = get(c.path);
        EXPECT_FALSE(r.html) << c.path;
        EXPECT_EQ(r.error, c.error) << c.path;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(10s));

    for (std::string_view path : {"/to-ftp", "/to-file"}) {
        auto r = get(path);
        EXPECT_FALSE(r.html) << path;
        EXPECT_FALSE(r.error.empty()) << path;
    }
}

TEST(CurlPageFetcher, StopsWhenTheCrawlIsCancelled) {
    test::FaultServer server;
    test::Resource slow;
    slow.body = "<p>never</p>";
    slow.contentType = "text/html";
    slow.faults.stallBeforeBody = true;
    server.addResource("/slow", slow);
    CurlPageFetcher fetcher;
    std::stop_source source;
    std::jthread canceller([&] {
        // Stopped while the server holds the answer back.
        server.waitForRequests(1);
        source.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = fetcher.fetch(url(server.url("/slow")), source.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(5s));
    EXPECT_FALSE(r.html);
    EXPECT_FALSE(r.error.empty());
}

}  // namespace kesto
