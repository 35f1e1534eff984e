/*
 * Checks how a proxy is validated, turned into an address for libcurl and applied to real
 * transfers, and how a basic Authorization header is built. The traffic tests place a loopback
 * server at the far end and real squid or microsocks processes in between, then tell the route of
 * a request from its Via header, squid's access log and the server's own request log. The chosen
 * proxy is process-wide state, so it has to be set before a request or snapshot is made, and the
 * fixture clears it before and after each test.
 */
#include "core/engine/kesto_net.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/engine/item_downloader.h"
#include "core/engine/rate_limiter.h"
#include "support/child_process.h"
#include "support/engine_request.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

using namespace std::chrono_literals;

namespace kesto {
namespace {

using KestoNet::Proxy;

TEST(ProxyValidity, Table) {
    struct Case {
        Proxy proxy;
        bool valid;
    };
    // Blanks and tabs around the host are trimmed before the check, but a newline is refused even
    // at the end. Ports run from 1 to 65535, an IPv6 address may come with or without brackets,
    // and letters outside ASCII are accepted.
    const Case cases[] = {
        {{"http", "  proxy.example.com\t", 3128}, true},
        {{"http", "10.0.0.2", 8080}, true},
        {{"socks", "[::1]", 1080}, true},
        {{"socks", "::1", 1080}, true},
        {{"http", "my_proxy-1.lan", 1}, true},
        {{"http", "máy-chủ.vn", 65535}, true},
        {{"http", "proxy example.com", 3128}, false},
        {{"http", "", 3128}, false},
        {{"http", "   \t ", 3128}, false},
        {{"http", "proxy.example.com\n", 3128}, false},
        {{"http", "proxy.example.com", 0}, false},
        {{"http", "proxy.example.com", 65536}, false},
        {{"http", "proxy.example.com", -1}, false},
        {{"http", "user@proxy", 3128}, false},
        {{"http", "proxy/path", 3128}, false},
        // The kind is not examined.
        {{"SOCKS", "127.0.0.1", 1080}, true},
        {{"ftp", "127.0.0.1", 21}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.proxy.isValid(), c.valid)
            << "'" << c.proxy.host << "' port " << c.proxy.port << " kind " << c.proxy.kind;
}

TEST(ProxyAddress, KindHostAndPortAsLibcurlTakesThem) {
    struct Case {
        std::optional<Proxy> proxy;
        std::optional<std::string> address;
    };
    // The host is trimmed here as well. A bare IPv6 address gains brackets, since in ::1:1080 the
    // port could not be told from the address. A proxy with a blank host gives no address, the
    // same answer as no proxy at all.
    const Case cases[] = {
        {Proxy{"http", "  proxy.example.com ", 3128}, "http://proxy.example.com:3128"},
        // The proxy resolves names for SOCKS, as the desktop's SOCKS setting does.
        {Proxy{"socks", "127.0.0.1", 1080}, "socks5h://127.0.0.1:1080"},
        // Only the exact lower-case kind means SOCKS.
        {Proxy{"SOCKS", "127.0.0.1", 1080}, "http://127.0.0.1:1080"},
        {Proxy{"Socks", "127.0.0.1", 1080}, "http://127.0.0.1:1080"},
        {Proxy{"https", "127.0.0.1", 8443}, "http://127.0.0.1:8443"},
        {Proxy{"http", "[::1]", 3128}, "http://[::1]:3128"},
        {Proxy{"socks", "::1", 1080}, "socks5h://[::1]:1080"},
        {Proxy{"http", " \t ", 3128}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KestoNet::proxyAddress(c.proxy), c.address)
            << (c.proxy ? c.proxy->kind + " " + c.proxy->host : "none");
}

TEST(Authorize, BasicHeaderEncodingAndExistingHeaderKept) {
    EXPECT_EQ(KestoNet::basicAuthorization("Aladdin", "open sesame"),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // The encoded text is user, colon, password, so two empty strings still leave the single byte
    // 0x3A, which becomes Og and two padding signs.
    EXPECT_EQ(KestoNet::basicAuthorization("", ""), "Basic Og==");
    // UTF-8 bytes of "bé:mật"
    EXPECT_EQ(KestoNet::basicAuthorization("bé", "mật"), "Basic YsOpOm3huq10");

    // A request that carries its own Authorization, in any case, is never
    // changed, and no keyring is asked for it.
    curl::HeaderList headers;
    // The name is in lower case on purpose: a lookup that compared case would miss it and add a
    // second entry, which the size check below would catch.
    headers.set("authorization", "Bearer abc");
    KestoNet::authorize(*Url::parse("http://127.0.0.1:1/x"), headers);
    ASSERT_EQ(headers.entries().size(), 1u);
    EXPECT_EQ(headers.entries().at("authorization").second, "Bearer abc");
}

// A real squid on loopback: no cache, its own folder for logs and state.
class Squid {
  public:
    // The port is picked first and written into the configuration, because the tests learn it from
    // port() and squid has to listen on that same number.
    explicit Squid(const std::filesystem::path& folder) : m_port(test::freeLoopbackPort()) {
        // Squid drops root rights to its own user, which must still write here.
        ::chmod(folder.c_str(), 0777);
        const auto config = folder / "squid.conf";
        // The stream is a temporary that closes at the end of this statement, so the whole
        // configuration is on disk before squid starts. With caching denied each download has to
        // reach the origin, which the request counts in the tests rely on, and visible_hostname is
        // the name squid puts into the Via header that a test looks for.
        std::ofstream(config) << "http_port 127.0.0.1:" << m_port << "\n"
                              << "acl localnet src 127.0.0.1/32\n"
                              << "http_access allow localnet\n"
                              << "http_access deny all\n"
                              << "cache deny all\n"
                              << "cache_mem 8 MB\n"
                              << "pinger_enable off\n"
                              << "shutdown_lifetime 0 seconds\n"
                              << "visible_hostname kesto-test-proxy\n"
                              << "dns_v4_first on\n"
                              << "access_log stdio:" << (folder / "access.log").string() << "\n"
                              << "cache_log " << (folder / "cache.log").string() << "\n"
                              << "cache_store_log none\n"
                              << "pid_filename " << (folder / "squid.pid").string() << "\n"
                              << "coredump_dir " << folder.string() << "\n";
        // With -N squid stays in the foreground instead of detaching, so the child process held
        // here is the proxy itself.
        m_process = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", config.string()},
            std::map<std::string, std::string>{}, folder / "squid.out");
        // Squid takes a few seconds to come up.
        m_process->waitForPort(m_port, 60s);
        m_accessLog = folder / "access.log";
    }
    int port() const { return m_port; }
    // Reads the log afresh at each call, so it shows what squid has written up to now; a file that
    // cannot be opened gives an empty string.
    std::string accessLog() const {
        std::ifstream in(m_accessLog);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    int m_port;
    // Held by pointer because the process can start only after the constructor's body has written
    // the configuration.
    std::unique_ptr<test::ChildProcess> m_process;
    std::filesystem::path m_accessLog;
};

// A SOCKS proxy on loopback that takes its whole setup from the command line, so the process can
// already start in the initializer list.
class Microsocks {
  public:
    explicit Microsocks(const std::filesystem::path& folder)
        : m_port(test::freeLoopbackPort()),
          m_process(std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                             std::to_string(m_port)},
                    std::map<std::string, std::string>{}, folder / "microsocks.log") {
        m_process.waitForPort(m_port);
    }
    int port() const { return m_port; }
    // Ends the proxy while the object is still alive, for a test that needs to see its port go
    // dead.
    void stop() { m_process.stop(); }

  private:
    // Must stay declared before m_process: members are initialized in the order of declaration,
    // and the process arguments read this port.
    int m_port;
    test::ChildProcess m_process;
};

// Each test leaves the process-wide proxy as it found it (none).
class ProxyTraffic : public ::testing::Test {
  protected:
    void SetUp() override {
        server.addResource("/file.bin", body);
        KestoNet::setProxy(std::nullopt);
    }
    void TearDown() override { KestoNet::setProxy(std::nullopt); }

    test::TempDir dir;
    test::FaultServer server;
    // 3 << 20 is 3145728 bytes. The tests compare SHA-256 values rather than the bodies, which
    // keeps megabytes of binary out of a failure message.
    const std::string body = test::randomBytes(3 << 20, 11);
};

TEST_F(ProxyTraffic, HttpProxyCarriesTheDownload) {
    Squid squid(dir.path());
    // The blanks around the address show that trimming also happens on the way to a real transfer,
    // not just in isValid().
    KestoNet::setProxy(Proxy{"http", " 127.0.0.1 ", squid.port()});
    auto reply = test::engineRequest(server.url("/file.bin"));
    ASSERT_EQ(reply.curlCode, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(test::sha256Hex(reply.body), test::sha256Hex(body));
    const auto requests = server.requestsFor("/file.bin");
    ASSERT_EQ(requests.size(), 1u);
    // The origin saw squid, not us.
    EXPECT_NE(requests[0].header("Via").value_or("").find("kesto-test-proxy"), std::string::npos);
    EXPECT_NE(squid.accessLog().find("/file.bin"), std::string::npos);
}

TEST_F(ProxyTraffic, SocksProxyCarriesTheDownloadAndResolvesNames) {
    Microsocks socks(dir.path());
    KestoNet::setProxy(Proxy{"socks", "127.0.0.1", socks.port()});
    // The name is handed to the proxy to resolve.
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/file.bin";
    auto reply = test::engineRequest(url);
    ASSERT_EQ(reply.curlCode, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(test::sha256Hex(reply.body), test::sha256Hex(body));

    // With the proxy gone the same setup cannot reach the server: the traffic
    // really went through it.
    socks.stop();
    auto without = test::engineRequest(url, {}, 10s);
    EXPECT_NE(without.curlCode, CURLE_OK);
    // Still the one request from the first transfer: the second attempt did not slip past the
    // stopped proxy and reach the server directly.
    EXPECT_EQ(server.requestsFor("/file.bin").size(), 1u);
}

// Runs a real item downloader with several connections to its end.
DownloadItem downloadThroughEngine(const std::string& url, const std::filesystem::path& folder,
                                   int64_t size) {
    DownloadItem item(Uuid::make(), *Url::parse(url), "file.bin", folder, {});
    // The item enters the engine in an active state with its size and range support already filled
    // in. The wait below ends when a report moves the state out of the active ones.
    item.totalBytes = size;
    item.acceptsRanges = true;
    item.state = DownloadState::downloading;
    DownloaderTuning tuning;
    tuning.timeouts.connect = 5s;
    tuning.backoffScale = 0.02;
    ItemDownloaderFactory engine(tuning);
    auto downloader = engine.makeItemDownloader(item, 4, std::make_shared<RateLimiter>());
    // Shared with the callback: a report may still be on its way on the
    // loop until the engine goes with this function.
    struct Reports {
        // Guards last, which the update callback writes and the waiting test thread reads.
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<DownloadItem> last;
    };
    auto reports = std::make_shared<Reports>();
    // Each report is applied to a new copy of the starting item, so last always means that item
    // plus the newest report alone; nothing set by an earlier report is carried over.
    downloader->setOnUpdate([reports, item](const RunReport& reported) {
        std::lock_guard lock(reports->mutex);
        reports->last = item;
        reported.applyTo(*reports->last);
        reports->changed.notify_all();
    });
    downloader->start();
    std::unique_lock lock(reports->mutex);
    // The condition is tested before the first sleep, so a download that ended before the lock was
    // taken is still noticed. Reports that leave the state active wake the thread and send it back
    // to waiting.
    const bool ended = reports->changed.wait_for(
        lock, 60s, [&] { return reports->last && !reports->last->state.isActive(); });
    // The callback takes the same mutex. If it were still held here, a callback in progress could
    // not finish, and an invalidate that waited for it would hang.
    lock.unlock();
    downloader->invalidate();
    EXPECT_TRUE(ended) << "the download did not end in time";
    // Locked again because a late report may still be writing last. If no report came at all, the
    // caller gets a default item, and its check for the completed state speaks up.
    std::lock_guard relock(reports->mutex);
    return reports->last.value_or(DownloadItem{});
}

TEST_F(ProxyTraffic, ItemDownloaderGoesThroughBothKindsOfProxy) {
    Squid squid(dir.path());
    Microsocks socks(dir.path());
    const struct {
        Proxy proxy;
        const char* folder;
    } cases[] = {
        {Proxy{"http", "127.0.0.1", squid.port()}, "via-http"},
        {Proxy{"socks", "127.0.0.1", socks.port()}, "via-socks"},
    };
    for (const auto& c : cases) {
        KestoNet::setProxy(c.proxy);
        // Drops the requests of the previous run, so the Via check below judges this proxy's
        // traffic only.
        server.clearLog();
        const auto folder = dir.path() / c.folder;
        // Both runs save under the name file.bin, so each needs a folder of its own.
        std::filesystem::create_directory(folder);
        const auto item =
            downloadThroughEngine(server.url("/file.bin"), folder, int64_t(body.size()));
        ASSERT_EQ(item.state, DownloadState::completed) << item.errorMessage.value_or("");
        EXPECT_EQ(test::sha256OfFile(item.destinationURL()), test::sha256Hex(body)) << c.folder;
        const auto requests = server.requestsFor("/file.bin");
        // An empty list would let the loop below pass without checking anything. In that loop Via
        // must be present for http and absent for socks, since a SOCKS proxy relays the bytes
        // without touching the headers.
        EXPECT_FALSE(requests.empty());
        // Every request of the run came through the proxy of its kind.
        for (const auto& request : requests)
            EXPECT_EQ(request.header("Via").has_value(), c.proxy.kind == "http") << c.folder;
    }
    // Squid saw the ranged requests of the first run.
    EXPECT_NE(squid.accessLog().find("/file.bin"), std::string::npos);
}

TEST_F(ProxyTraffic, ChosenProxyWinsOverNoProxyAndEnvironmentProxyStaysWithoutOne) {
    Squid squid(dir.path());
    const std::string squidAddress = "http://127.0.0.1:" + std::to_string(squid.port());
    // Sets the variables for one block. The destructor also runs when a failed ASSERT returns from
    // the test early, so they do not leak into later tests.
    struct Environment {
        Environment(const std::string& proxy) {
            ::setenv("http_proxy", proxy.c_str(), 1);
            ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        }
        ~Environment() {
            ::unsetenv("http_proxy");
            ::unsetenv("no_proxy");
        }
    };

    {
        // no_proxy would send this request around the proxy the user chose.
        Environment environment("http://127.0.0.1:1");
        // Three routes compete here: the environment's proxy on port 1, the direct one that
        // no_proxy asks for, and squid. The server must see the request with a Via header, which
        // the direct route would not add.
        KestoNet::setProxy(Proxy{"http", "127.0.0.1", squid.port()});
        auto reply = test::engineRequest(server.url("/file.bin"));
        ASSERT_EQ(reply.curlCode, CURLE_OK);
        EXPECT_EQ(test::sha256Hex(reply.body), test::sha256Hex(body));
        ASSERT_EQ(server.requestsFor("/file.bin").size(), 1u);
        EXPECT_TRUE(server.requestsFor("/file.bin")[0].header("Via").has_value());
    }
    {
        // Without a chosen proxy the environment's proxy applies as usual.
        KestoNet::setProxy(std::nullopt);
        ::setenv("http_proxy", squidAddress.c_str(), 1);
        struct Unset {
            ~Unset() { ::unsetenv("http_proxy"); }
        } unset;
        // Forgets the request of the first block, so the count of one below refers to this
        // transfer.
        server.clearLog();
        auto reply = test::engineRequest(server.url("/file.bin"));
        ASSERT_EQ(reply.curlCode, CURLE_OK);
        ASSERT_EQ(server.requestsFor("/file.bin").size(), 1u);
        EXPECT_TRUE(server.requestsFor("/file.bin")[0].header("Via").has_value());
    }
}

TEST_F(ProxyTraffic, SnapshotKeepsTheProxyOfItsTime) {
    // A proxy nobody listens on: going through it fails to connect.
    KestoNet::setProxy(Proxy{"http", "127.0.0.1", test::freeLoopbackPort()});
    // Taken while the dead proxy is set. The setting is cleared right after, so from here on the
    // snapshot and the current setting disagree, and the outcome shows which one was used.
    const auto before = KestoNet::snapshot();
    KestoNet::setProxy(std::nullopt);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    const std::string url = server.url("/file.bin");
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    // Asks for headers only. Without a write callback libcurl would send a body to standard
    // output.
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 10000L);
    KestoNet::applyProxy(easy.get(), before);
    // The failure is the proof: had applyProxy used the current setting, which is none, the
    // request would have gone straight to the server and succeeded.
    EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_COULDNT_CONNECT);
    EXPECT_TRUE(server.requestsFor("/file.bin").empty());

    // Requests set up after the change go direct.
    auto direct = test::engineRequest(url);
    EXPECT_EQ(direct.curlCode, CURLE_OK);
    EXPECT_EQ(server.requestsFor("/file.bin").size(), 1u);
}

}  // namespace
}  // namespace kesto
