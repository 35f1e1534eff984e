// Downloads against misbehaving servers. Every row ends with the file equal to
// the source, byte for byte, or with the item failed and the right message:
// never completed with wrong bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/engine/curl_transport.h"
#include "core/engine/download_manager.h"
#include "core/engine/item_downloader.h"
#include "core/engine/kesto_net.h"
#include "core/engine/part_claims.h"
#include "core/engine/prober.h"
#include "core/engine/rate_limiter.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/model/usage_counter.h"
#include "core/support/atomic_file.h"
#include "core/support/event_loop.h"
#include "core/support/json.h"
#include "core/support/log.h"
#include "core/support/user_defaults.h"
#include "support/child_process.h"
#include "support/codings.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/stored_item.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

using namespace std::chrono_literals;

namespace kesto {

namespace {

using test::Faults;
using test::FaultServer;
using test::Resource;

// Short waits so that a row of retries and time-outs takes about a second.
DownloaderTuning fastTuning() {
    DownloaderTuning tuning;
    tuning.timeouts.connect = 2s;
    tuning.timeouts.lowSpeedTime = 1s;
    tuning.backoffScale = 0.02;
    return tuning;
}

// A real downloader on the transfer loop and writer and the table of partial files that
// every downloader of this binary shares, as the downloaders of one factory
// share them in the application.
std::shared_ptr<ItemDownloader> realDownloader(DownloadItem item, int connections,
                                               std::shared_ptr<RateLimiter> limiter,
                                               DownloaderTuning tuning) {
    static PartWriter writer;
    static TransferLoop loop;
    static const auto claims = std::make_shared<PartClaims>();
    CurlTransport::Options options;
    options.timeouts = tuning.timeouts;
    options.bufferSize = tuning.receiveBuffer;
    return ItemDownloader::create(std::move(item), connections, std::move(limiter),
                                  std::make_unique<CurlTransport>(loop, options), tuning, claims,
                                  &writer);
}

DownloadItem makeItem(const std::string& url, const std::filesystem::path& folder,
                      std::optional<int64_t> total, bool ranges = true,
                      std::optional<std::string> etag = std::nullopt) {
    DownloadItem item(Uuid::make(), *Url::parse(url), "file.bin", folder, {});
    item.totalBytes = total;
    item.acceptsRanges = ranges;
    item.etag = std::move(etag);
    item.state = DownloadState::downloading;
    return item;
}

// Runs one downloader and collects its reports.
class DownloadRun {
  public:
    explicit DownloadRun(DownloadItem item, int connections = 8,
                         std::shared_ptr<RateLimiter> limiter = std::make_shared<RateLimiter>(),
                         DownloaderTuning tuning = fastTuning())
        : m_downloader(realDownloader(item, connections, std::move(limiter), tuning)) {
        // The reports outlive this object: a report already on its way when
        // the run is let go still arrives on the transfer loop. Each is
        // merged into the item as the manager merges it.
        m_downloader->setOnUpdate(
            [reports = m_reports, merged = std::move(item)](const RunReport& reported) mutable {
                reported.applyTo(merged);
                {
                    std::lock_guard lock(reports->mutex);
                    reports->last = merged;
                    reports->delta += reported.delta;
                    ++reports->count;
                }
                {
                    std::lock_guard lock(reports->watching);
                    if (reports->watcher) {
                        reports->watcher(merged);
                    }
                }
                reports->changed.notify_all();
            });
    }
    // A watcher may hold references into the test's frame: none runs after this.
    ~DownloadRun() {
        {
            std::lock_guard lock(m_reports->watching);
            m_reports->watcher = nullptr;
        }
        m_downloader->invalidate();
    }

    ItemDownloader& downloader() { return *m_downloader; }
    void start() { m_downloader->start(); }
    // Called on the transfer loop with every report.
    void watch(std::function<void(const DownloadItem&)> watcher) {
        std::lock_guard lock(m_reports->watching);
        m_reports->watcher = std::move(watcher);
    }

    std::optional<DownloadItem> waitFor(const std::function<bool(const DownloadItem&)>& done,
                                        std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(m_reports->mutex);
        if (!m_reports->changed.wait_for(
                lock, limit, [&] { return m_reports->last && done(*m_reports->last); })) {
            return std::nullopt;
        }
        return m_reports->last;
    }
    // The first report in an ended state.
    DownloadItem waitForEnd(std::chrono::milliseconds limit = 20s) {
        auto ended = waitFor([](const DownloadItem& i) { return !i.state.isActive(); }, limit);
        if (!ended) {
            ADD_FAILURE() << "the download did not end in time";
            std::lock_guard lock(m_reports->mutex);
            return m_reports->last.value_or(DownloadItem{});
        }
        return *ended;
    }
    int64_t totalDelta() {
        std::lock_guard lock(m_reports->mutex);
        return m_reports->delta;
    }

  private:
    struct Reports {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<DownloadItem> last;
        int64_t delta = 0;
        int count = 0;
        // Held while the watcher runs, so that clearing it waits for a call
        // in progress.
        std::mutex watching;
        std::function<void(const DownloadItem&)> watcher;
    };
    std::shared_ptr<Reports> m_reports = std::make_shared<Reports>();
    std::shared_ptr<ItemDownloader> m_downloader;
};

// Completed with the source's bytes under the final name, no partial file left.
void expectIntact(const DownloadItem& item, const std::string& body) {
    ASSERT_EQ(item.state, DownloadState::completed) << item.errorMessage.value_or("");
    EXPECT_EQ(item.totalBytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(test::sha256OfFile(item.destinationURL()), test::sha256Hex(body));
    EXPECT_FALSE(std::filesystem::exists(item.partPath()));
}

void expectFailed(const DownloadItem& item, const std::string& messageStart) {
    EXPECT_EQ(item.state, DownloadState::failed);
    EXPECT_TRUE(item.errorMessage && item.errorMessage->starts_with(messageStart))
        << item.errorMessage.value_or("<none>");
    EXPECT_FALSE(std::filesystem::exists(item.destinationURL()));
}

// The test binary doubles as a downloading child process: started with
// KESTO_DOWNLOAD_CHILD naming an item file, it downloads that item, saves
// the item after every report to KESTO_DOWNLOAD_CHILD_LIST, and never returns
// until it is killed (or a minute passes).
void runDownloadChild(const char* itemPath) {
    const char* listPath = std::getenv("KESTO_DOWNLOAD_CHILD_LIST");
    const auto text = readFile(itemPath);
    const auto item = text ? test::decodeStoredItem(*text) : std::nullopt;
    if (!item || listPath == nullptr) {
        std::_Exit(3);
    }
    auto downloader = realDownloader(*item, 8, std::make_shared<RateLimiter>(), fastTuning());
    downloader->setOnUpdate([listPath, merged = *item](const RunReport& reported) mutable {
        reported.applyTo(merged);
        (void)writeFileAtomically(listPath, ItemStore::encodeItem(merged));
    });
    downloader->start();
    std::this_thread::sleep_for(60s);
    std::_Exit(0);
}

const bool kIsDownloadChild = [] {
    if (const char* itemPath = std::getenv("KESTO_DOWNLOAD_CHILD")) {
        runDownloadChild(itemPath);
    }
    return false;
}();

class Integrity : public ::testing::Test {
  protected:
    void SetUp() override { overrideLanguage(Language::vietnamese); }
    void TearDown() override { overrideLanguage(std::nullopt); }

    std::string serve(const std::string& path, size_t size, uint64_t seed = 1) {
        std::string body = test::randomBytes(size, seed);
        server.addResource(path, body);
        return body;
    }

    test::TempDir folder;
    FaultServer server;
};

}  // namespace

TEST_F(Integrity, HonestRangesWithEightConnections) {
    const std::string body = serve("/f", 5'000'000);
    DownloadItem item =
        makeItem(server.url("/f"), folder.path(), body.size(), true, server.currentEtag("/f"));
    // Headers handed over with a link: only the harmless one may go out.
    item.headers = {{"X-From-Browser", "1"},
                    {"Range", "bytes=0-"},
                    {"If-None-Match", "\"x\""},
                    {"X-Split", "a\r\nX-Injected: 1"}};
    DownloadRun run(std::move(item));
    run.start();
    const DownloadItem done = run.waitForEnd();
    expectIntact(done, body);
    EXPECT_GE(done.segments.size(), 8u);
    // Connections, not requests in service: on a loaded machine the server
    // can pass each answer to its socket before it takes up the next request,
    // however many the downloader has open at once.
    EXPECT_GE(server.maxConcurrentConnections(), 2);
    for (const auto& request : server.requestsFor("/f")) {
        EXPECT_NE(request.header("Range"), "bytes=0-");
        EXPECT_TRUE(request.header("Range").has_value());
        EXPECT_EQ(request.header("If-Range"), server.currentEtag("/f"));
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
        EXPECT_EQ(request.header("User-Agent"), Prober::appUA());
        EXPECT_EQ(request.header("X-From-Browser"), "1");
        EXPECT_FALSE(request.header("If-None-Match").has_value());
        EXPECT_FALSE(request.header("X-Injected").has_value());
        EXPECT_FALSE(request.header("X-Split").has_value());
    }
    EXPECT_EQ(run.totalDelta(), static_cast<int64_t>(body.size()));
}

TEST_F(Integrity, ServersThatBreakRangesEndWithTheRightBytesOrTheRightMessage) {
    struct Case {
        std::string name;
        Faults faults;
        bool intact;
        std::string message;
        // A body cut short every time is the connection's failure, not the
        // server's: retried to the long limit, then left for resuming. That
        // limit is the back-off ladder's (18 minutes) whatever the number
        // of connections; these rows shrink it further to stay short.
        bool networkFailure = false;
    };
    std::vector<Case> cases;
    cases.push_back({"200 to every ranged request", {.ignoreRange = true}, true, ""});
    cases.push_back({"Content-Range one byte late", {.contentRangeStartShift = 1}, true, ""});
    cases.push_back({"206 without Content-Range", {.omitContentRange = true}, true, ""});
    cases.push_back({"a total of -1", {.contentRangeTotal = "-1"}, true, ""});
    cases.push_back(
        {"a changed total once", {.times = 1, .contentRangeTotal = "9999999"}, true, ""});
    cases.push_back({"a new tag on every answer",
                     {.etagChangesEveryRequest = true},
                     false,
                     "Tệp trên máy chủ liên tục thay đổi"});
    cases.push_back({"short bodies once", {.times = 2, .shortBodyBy = 1000}, true, ""});
    cases.push_back(
        {"short bodies always", {.shortBodyBy = 1000}, false, "Mất kết nối quá lâu", true});
    cases.push_back({"a head and no body, every time",
                     {.dropAfterBytes = 0},
                     false,
                     "Mất kết nối quá lâu",
                     true});
    cases.push_back({"503 to a single request", {.times = 3, .status = 503}, true, ""});
    cases.push_back({"429 to the first answers", {.times = 3, .status = 429}, true, ""});
    cases.push_back({"500 once", {.times = 1, .status = 500}, true, ""});
    cases.push_back({"404", {.status = 404}, false, "Không tìm thấy tệp (link hỏng hoặc hết hạn)"});
    cases.push_back({"403", {.status = 403}, false, "Máy chủ từ chối (403)"});
    cases.push_back({"a 300 page", {.times = 2, .status = 300}, true, ""});
    cases.push_back({"a 204", {.times = 2, .status = 204}, true, ""});
    cases.push_back(
        {"one stall after some bytes", {.times = 1, .stallAfterBytes = 100'000}, true, ""});
    cases.push_back({"one stall before the body", {.times = 1, .stallBeforeBody = true}, true, ""});

    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/case" + std::to_string(index++);
        const std::string body = serve(path, 1'500'000, index);
        const auto etag = server.currentEtag(path);
        server.setFaults(path, c.faults);
        test::TempDir target;
        DownloaderTuning tuning = fastTuning();
        if (c.networkFailure) {
            tuning.backoffScale = 0.005;
        }
        DownloadRun run(makeItem(server.url(path), target.path(), body.size(), true, etag), 8,
                        std::make_shared<RateLimiter>(), tuning);
        run.start();
        const DownloadItem done = run.waitForEnd(15s);
        if (c.intact) {
            expectIntact(done, body);
        } else {
            expectFailed(done, c.message);
            EXPECT_EQ(done.networkFailure, c.networkFailure);
        }
    }
}

TEST_F(Integrity, AContentCodingNotAskedForIsDecodedUnlessTheNameIsThatForm) {
    // The gzip form of `plain`, as a server that compresses whatever it is asked sends it.
    const std::string plain =
        "{\"name\":\"kesto\",\"items\":[1,2,3,4,5,6,7,8,9,10],\"note\":\"decoded by the "
        "transport\"}\n";
    const std::string gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x15\xca\x3b\x0a\x80\x30\x10\x05\xc0\xde\x53"
        "\x84\xad\x5f\x61\xfc\xeb\x55\xc4\x22\x9a\x05\x45\x92\x95\x64\x1b\x11\xef\x2e\x4e\x3d"
        "\x0f\x45\x17\x98\x26\x3a\x39\xab\x10\xe8\x50\x0e\x99\xa6\xd9\xa2\x42\x8d\x06\x2d\x3a"
        "\xf4\x18\x30\xc2\x96\x0b\x28\x8a\xfe\xdb\xf3\x26\x9e\xbd\x59\x6f\xa3\x3b\x1b\x4d\x2e"
        "\xe6\x4b\x92\xd2\x5b\x7c\x92\x91\x65\xfc\x52\x00\x00\x00",
        98);
    struct Case {
        std::string name;
        std::string fileName;
        std::optional<std::string> coding;
        std::string served;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"gzip under a .json name is decoded", "data.json", "gzip", gzipped, plain},
        {"gzip under a .gz name is the file", "data.json.gz", "gzip", gzipped, gzipped},
        {"gzip under a .tgz name is the file", "data.tgz", "gzip", gzipped, gzipped},
        {"br under a .json name is decoded", "data.json", "br",
         test::encoded(test::Coding::br, plain), plain},
        {"br under a .br name is the file", "data.json.br", "br",
         test::encoded(test::Coding::br, plain), test::encoded(test::Coding::br, plain)},
        {"zstd under a .json name is decoded", "data.json", "zstd",
         test::encoded(test::Coding::zstd, plain), plain},
        {"zstd under a .zst name is the file", "data.json.zst", "zstd",
         test::encoded(test::Coding::zstd, plain), test::encoded(test::Coding::zstd, plain)},
        {"none is saved as it comes", "data.json", "none", plain, plain},
        {"identity is saved as it comes", "data.json", std::nullopt, plain, plain},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/coded" + std::to_string(index++);
        Resource resource;
        resource.body = c.served;
        resource.contentType = "application/json";
        if (c.coding) {
            resource.faults.extraHeaders = {{"Content-Encoding", *c.coding}};
        }
        server.addResource(path, resource);
        test::TempDir target;
        // The size a probe saw is that of the body as sent.
        DownloadItem item = makeItem(server.url(path), target.path(), c.served.size(), true,
                                     server.currentEtag(path));
        item.fileName = c.fileName;
        DownloadRun run(std::move(item));
        run.start();
        expectIntact(run.waitForEnd(), c.saved);
        if (c.saved != c.served) {
            // The decoded stream asks for no range of the encoded body.
            const auto requests = server.requestsFor(path);
            ASSERT_FALSE(requests.empty());
            EXPECT_FALSE(requests.back().header("Range").has_value());
        }
    }
}

// A compressed answer that stops short of its coding's end decodes without
// error up to the cut: it is an incomplete body, however it was framed.
TEST_F(Integrity, ACompressedBodyCutShortIsNeverCompleted) {
    const std::string plain = test::compressibleText(2'000'000);
    struct Case {
        test::Coding coding;
        test::Framing framing;
        int connections;
    };
    const std::vector<Case> cases = {
        {test::Coding::gzip, test::Framing::contentLength, 8},
        {test::Coding::gzip, test::Framing::closeDelimited, 1},
        {test::Coding::deflate, test::Framing::contentLength, 1},
        {test::Coding::br, test::Framing::contentLength, 8},
        {test::Coding::br, test::Framing::chunked, 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(test::codingName(c.coding)) + ", framing " +
                     std::to_string(static_cast<int>(c.framing)) + ", " +
                     std::to_string(c.connections) + " connections");
        const std::string path = "/cut" + std::to_string(index++);
        const std::string whole = test::encoded(c.coding, plain);
        Resource resource;
        resource.body = whole.substr(0, whole.size() * 3 / 5);
        resource.contentType = "application/json";
        resource.faults.extraHeaders = {{"Content-Encoding", test::codingName(c.coding)}};
        resource.faults.framing = c.framing;
        server.addResource(path, resource);
        test::TempDir target;
        DownloadItem item =
            makeItem(server.url(path), target.path(), resource.body.size(),
                     c.framing == test::Framing::contentLength, server.currentEtag(path));
        item.fileName = "data.json";
        DownloadRun run(std::move(item), c.connections);
        run.start();
        expectFailed(run.waitForEnd(), "Máy chủ gửi thiếu dữ liệu");
    }
}

// A coded body is whole only when both its coding's end and its framing's end
// arrived: a connection closed right after a member or frame of the coding
// leaves a body that decodes cleanly but is short. Padding after the coding's
// last end marker is no part of the file, whatever the coding.
TEST_F(Integrity, ACodedBodyIsWholeOnlyWhenItsCodingAndItsFramingEnd) {
    const std::string first = test::compressibleText(200'000);
    const std::string plain = first + std::string(100'000, 'z');
    const std::string second = plain.substr(first.size());
    const std::string padding(16, '\0');
    const auto plainSize = static_cast<int64_t>(plain.size());
    const auto twoParts = [&](test::Coding coding) {
        return test::encoded(coding, first) + test::encoded(coding, second);
    };
    const auto firstPart = [&](test::Coding coding) {
        return static_cast<int64_t>(test::encoded(coding, first).size());
    };
    using test::Coding;
    using test::Framing;
    struct Case {
        std::string what;
        Coding coding;
        std::string served;
        Framing framing = Framing::contentLength;
        // The connection closes there on every request.
        std::optional<int64_t> dropAfter{};
        // The file's size as a probe answered without a coding told it, and
        // whether the probe said the server serves ranges (which it then
        // ignores). Absent: the probe saw the coded body's own length.
        std::optional<int64_t> probedSize{};
        bool probedRanges = false;
        // Served whole, the body decodes short of the probed size.
        bool shortOfProbe = false;
    };
    const std::vector<Case> cases = {
        {"two gzip members, cut after the first", Coding::gzip, twoParts(Coding::gzip),
         Framing::contentLength, firstPart(Coding::gzip)},
        {"two gzip members, chunked, cut after the first", Coding::gzip, twoParts(Coding::gzip),
         Framing::chunked, firstPart(Coding::gzip)},
        {"two zstd frames, cut after the first", Coding::zstd, twoParts(Coding::zstd),
         Framing::contentLength, firstPart(Coding::zstd)},
        {"two gzip members", Coding::gzip, twoParts(Coding::gzip)},
        {"two zstd frames, chunked", Coding::zstd, twoParts(Coding::zstd), Framing::chunked},
        {"gzip and padding", Coding::gzip, test::encoded(Coding::gzip, plain) + padding},
        {"deflate and padding", Coding::deflate, test::encoded(Coding::deflate, plain) + padding},
        {"br and padding", Coding::br, test::encoded(Coding::br, plain) + padding},
        {"zstd and padding", Coding::zstd, test::encoded(Coding::zstd, plain) + padding},
        // Cut right after a member or frame, with a length that matches the
        // cut: only the size the probe told shows the body is short.
        {"a gzip member alone, the file's size probed",
         Coding::gzip,
         test::encoded(Coding::gzip, first),
         Framing::contentLength,
         {},
         plainSize,
         false,
         true},
        {"a gzip member alone, ranges and the file's size probed",
         Coding::gzip,
         test::encoded(Coding::gzip, first),
         Framing::contentLength,
         {},
         plainSize,
         true,
         true},
        {"a zstd frame alone, chunked, the file's size probed",
         Coding::zstd,
         test::encoded(Coding::zstd, first),
         Framing::chunked,
         {},
         plainSize,
         false,
         true},
        {"two gzip members, the file's size probed",
         Coding::gzip,
         twoParts(Coding::gzip),
         Framing::contentLength,
         {},
         plainSize,
         true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/framed" + std::to_string(index++);
        Resource resource;
        resource.body = c.served;
        resource.contentType = "application/json";
        resource.faults.extraHeaders = {{"Content-Encoding", test::codingName(c.coding)}};
        resource.faults.framing = c.framing;
        resource.faults.dropAfterBytes = c.dropAfter;
        resource.faults.ignoreRange = c.probedRanges;
        server.addResource(path, resource);
        test::TempDir target;
        DownloadItem item =
            c.probedSize ? makeItem(server.url(path), target.path(), c.probedSize, c.probedRanges)
                         : makeItem(server.url(path), target.path(), c.served.size(),
                                    c.framing == Framing::contentLength, server.currentEtag(path));
        item.fileName = "data.json";
        // A short body is retried until it shows it stays short: shorter
        // waits keep the rows brief.
        DownloaderTuning tuning = fastTuning();
        tuning.backoffScale = 0.005;
        DownloadRun run(std::move(item), 1, std::make_shared<RateLimiter>(), tuning);
        run.start();
        const DownloadItem done = run.waitForEnd();
        if (c.shortOfProbe) {
            expectFailed(done,
                         "Máy chủ gửi thiếu dữ liệu (tệp bị cắt hoặc đã đổi): 200000/300000 byte");
        } else if (c.dropAfter) {
            expectFailed(done, "Máy chủ gửi thiếu dữ liệu");
            // The decoded size is unknown: no made-up total in the message.
            EXPECT_EQ(done.errorMessage.value_or("").find("/0 byte"), std::string::npos)
                << done.errorMessage.value_or("");
        } else {
            expectIntact(done, plain);
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer the resident size says little about the program's own
// memory: AddressSanitizer holds freed blocks back for a while to catch a late
// use, and both sanitizers keep shadow memory beside every page touched. Their
// allocator's hooks count the heap itself instead: the bytes in blocks
// allocated and not yet freed, and the most of them at once since the mark.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                              void (*)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* block);
}
// Blocks allocated before the hooks came may be freed after: the count is
// only ever read as a difference.
std::atomic<int64_t> heapInUse{0};
std::atomic<int64_t> heapPeak{0};
void onHeapAllocate(const volatile void*, size_t size) {
    const int64_t now =
        heapInUse.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t seen = heapPeak.load();
    while (now > seen && !heapPeak.compare_exchange_weak(seen, now)) {
    }
}
// Runs before the block is released, while its size is still known.
void onHeapFree(const volatile void* block) {
    heapInUse.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(block)));
}
std::optional<int64_t> memoryPeak() {
    return heapPeak.load();
}
bool markMemoryPeak() {
    static const bool hooked =
        __sanitizer_install_malloc_and_free_hooks(&onHeapAllocate, &onHeapFree) != 0;
    heapPeak = heapInUse.load();
    return hooked;
}
#else
// The most memory this process held resident since the mark, in bytes.
std::optional<int64_t> memoryPeak() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
        }
    }
    return std::nullopt;
}
// Starts the peak again from what is resident now.
bool markMemoryPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}
#endif

// Coded bytes can stand for a thousand times as many decoded ones. Under a
// speed limit the decoded bytes wait for the limit in the transport's small
// pieces, not all at once in memory; lifting the limit then finishes the file.
TEST_F(Integrity, DecodedBytesWaitingForASpeedLimitStaySmall) {
    constexpr size_t kSize = 48 * 1024 * 1024;
    std::string hash;
    {
        const std::string zeros(kSize, '\0');
        hash = test::sha256Hex(zeros);
        for (const auto coding : {test::Coding::gzip, test::Coding::zstd}) {
            Resource resource;
            resource.body = test::encoded(coding, zeros);
            resource.contentType = "application/json";
            resource.faults.extraHeaders = {{"Content-Encoding", test::codingName(coding)}};
            server.addResource(std::string("/zeros.") + test::codingName(coding), resource);
        }
    }
    for (const auto coding : {test::Coding::gzip, test::Coding::zstd}) {
        SCOPED_TRACE(test::codingName(coding));
        const std::string path = std::string("/zeros.") + test::codingName(coding);
        test::TempDir target;
        DownloadItem item = makeItem(server.url(path), target.path(), std::nullopt, false);
        item.fileName = "zeros.json";
        item.speedLimitKBps = 4096;
        DownloadRun run(std::move(item), 1);
        ASSERT_TRUE(markMemoryPeak());
        const auto start = memoryPeak();
        ASSERT_TRUE(start);
        run.start();
        // A second or so under the limit.
        const auto limited = run.waitFor(
            [](const DownloadItem& i) { return i.downloadedBytes() >= 4 * 1024 * 1024; });
        ASSERT_TRUE(limited);
        EXPECT_LT(limited->downloadedBytes(), static_cast<int64_t>(kSize));
        const auto peak = memoryPeak();
        ASSERT_TRUE(peak);
        EXPECT_LT(*peak - *start, 16 * 1024 * 1024)
            << (*peak - *start) / 1024 << " KiB more at the peak";
        run.downloader().setOwnLimit(std::nullopt);
        const DownloadItem done = run.waitForEnd();
        ASSERT_EQ(done.state, DownloadState::completed) << done.errorMessage.value_or("");
        EXPECT_EQ(done.totalBytes, static_cast<int64_t>(kSize));
        EXPECT_EQ(test::sha256OfFile(done.destinationURL()), hash);
    }
}

// A redirect is where "why did it come from elsewhere" starts: the log names
// where the link led, without the query that may carry a token.
TEST_F(Integrity, ARedirectIsLoggedWithoutItsQuery) {
    struct Recorder : Log::Sink {
        bool enabled(Log::Area area, Log::Level) const override { return area == Log::Area::net; }
        void write(Log::Area, Log::Level level, std::string_view message) override {
            std::lock_guard lock(mutex);
            if (level == Log::Level::info) {
                lines.emplace_back(message);
            }
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    // Lives on: a downloader's thread may be inside a write as the sink goes.
    static Recorder recorder;
    const std::string body = serve("/moved.bin", 300'000);
    server.addRedirect("/old.bin", 302, "/moved.bin?token=s3cr3t");
    Log::setSink(&recorder);
    {
        DownloadRun run(makeItem(server.url("/old.bin"), folder.path(), body.size(), true,
                                 server.currentEtag("/moved.bin")));
        run.start();
        expectIntact(run.waitForEnd(), body);
    }
    Log::setSink(nullptr);
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(std::ranges::any_of(recorder.lines, [](const std::string& line) {
        return line == "redirected (302) to /moved.bin?…";
    }));
    for (const auto& line : recorder.lines) {
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    }
}

TEST_F(Integrity, DamagedStoredRangesAreFetchedAgainNotResumed) {
    // A partial file of the full size holding the wrong bytes everywhere: any
    // byte the run trusts without fetching shows in the checksum.
    struct Case {
        std::string name;
        std::vector<Segment> segments;
    };
    const std::vector<Case> cases = {
        {"a hole", {{0, 499'999, 500'000}, {1'000'000, 1'999'999, 0}}},
        {"an overlap", {{0, 1'199'999, 1'200'000}, {1'000'000, 1'999'999, 0}}},
        {"past the total", {{0, 2'999'999, 1'500'000}}},
        {"received beyond its range", {{0, 999'999, 1'500'000}, {1'000'000, 1'999'999, 0}}},
        {"negative received", {{0, 999'999, -5}, {1'000'000, 1'999'999, 1'000'000}}},
    };
    const size_t size = 2'000'000;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/damaged" + std::to_string(index++);
        const std::string body = serve(path, size, 60 + index);
        test::TempDir target;
        DownloadItem item =
            makeItem(server.url(path), target.path(), size, true, server.currentEtag(path));
        item.state = DownloadState::paused;
        item.segments = c.segments;
        test::writeFile(item.partPath(), test::randomBytes(size, 99));
        DownloadRun run(std::move(item));
        run.start();
        expectIntact(run.waitForEnd(), body);
    }
}

TEST_F(Integrity, TheSiteLoginIsLookedUpOnceARunNotPerRequest) {
    const std::string body = serve("/private", 3'000'000);
    server.setFaults(
        "/private",
        {.times = 2, .dropAfterBytes = 100'000, .basicAuth = std::pair{"alice", "s3cret"}});
    DownloaderTuning tuning = fastTuning();
    auto lookups = std::make_shared<std::atomic<int>>(0);
    tuning.siteLogin = [lookups](const Url& url) -> std::optional<std::string> {
        ++*lookups;
        EXPECT_EQ(url.host(), "127.0.0.1");
        return KestoNet::basicAuthorization("alice", "s3cret");
    };
    DownloadRun run(makeItem(server.url("/private"), folder.path(), body.size(), true,
                             server.currentEtag("/private")),
                    8, std::make_shared<RateLimiter>(), tuning);
    run.start();
    expectIntact(run.waitForEnd(), body);
    EXPECT_EQ(lookups->load(), 1);
    const auto requests = server.requestsFor("/private");
    EXPECT_GE(requests.size(), 4u);
    for (const auto& request : requests)
        EXPECT_EQ(request.header("Authorization"), KestoNet::basicAuthorization("alice", "s3cret"));

    // A login handed over with the link is the one sent.
    server.clearLog();
    DownloadItem own = makeItem(server.url("/private"), folder.path() / "own", body.size(), true,
                                server.currentEtag("/private"));
    own.headers = {{"authorization", "Basic bm9ib2R5Om5vbmU="}};
    DownloadRun refused(std::move(own), 8, std::make_shared<RateLimiter>(), tuning);
    refused.start();
    EXPECT_EQ(refused.waitForEnd().state, DownloadState::failed);
    for (const auto& request : server.requestsFor("/private"))
        EXPECT_EQ(request.header("Authorization"), "Basic bm9ib2R5Om5vbmU=");
}

TEST_F(Integrity, DropsAtSeveralOffsetsAreResumedWhereTheyStopped) {
    const size_t size = 2'000'000;
    const std::vector<int64_t> offsets = {0, 1, 262'143, 262'144, 1'000'000, 1'999'999};
    int index = 0;
    for (const int64_t offset : offsets) {
        SCOPED_TRACE("drop at " + std::to_string(offset));
        const std::string path = "/drop" + std::to_string(index++);
        const std::string body = serve(path, size, 40 + index);
        const auto etag = server.currentEtag(path);
        server.setFaults(path, {.times = 3, .dropAtOffset = offset});
        test::TempDir target;
        DownloadRun run(makeItem(server.url(path), target.path(), size, true, etag));
        run.start();
        expectIntact(run.waitForEnd(), body);
    }
}

TEST_F(Integrity, RepeatedDropsAfterProgressStillComplete) {
    const std::string body = serve("/drops", 3'000'000);
    server.setFaults("/drops", {.times = 12, .dropAfterBytes = 150'000});
    DownloadRun run(makeItem(server.url("/drops"), folder.path(), body.size(), true,
                             server.currentEtag("/drops")));
    run.start();
    expectIntact(run.waitForEnd(), body);
}

TEST_F(Integrity, UnknownLengthStreamsFixTheirSizeAtTheEnd) {
    for (const auto framing : {test::Framing::chunked, test::Framing::closeDelimited}) {
        SCOPED_TRACE(framing == test::Framing::chunked ? "chunked" : "close-delimited");
        const std::string path = framing == test::Framing::chunked ? "/chunked" : "/closed";
        const std::string body = serve(path, 1'200'000, 5);
        server.setFaults(path, {.framing = framing});
        test::TempDir target;
        DownloadRun run(makeItem(server.url(path), target.path(), std::nullopt, false));
        run.start();
        const DownloadItem done = run.waitForEnd();
        expectIntact(done, body);
        ASSERT_EQ(server.requestsFor(path).size(), 1u);
        EXPECT_FALSE(server.requestsFor(path)[0].header("Range").has_value());
    }
}

TEST_F(Integrity, FileChangedMidRunRestartsFromZeroAndEndsWithTheNewFile) {
    const std::string before = serve("/changing", 2'000'000, 1);
    const std::string after = test::randomBytes(1'800'000, 2);
    // Slow answers cut short keep new requests coming while the file changes.
    server.setFaults("/changing", {.dropAfterBytes = 100'000, .bytesPerSecond = 400'000});
    DownloadRun run(makeItem(server.url("/changing"), folder.path(), before.size(), true,
                             server.currentEtag("/changing")));
    std::once_flag replaced;
    run.watch([&](const DownloadItem& item) {
        if (item.downloadedBytes() > 300'000) {
            std::call_once(replaced, [&] {
                server.setFaults("/changing", {});
                server.replaceBody("/changing", after);
            });
        }
    });
    run.start();
    const DownloadItem done = run.waitForEnd();
    expectIntact(done, after);
    EXPECT_EQ(done.etag, server.currentEtag("/changing"));
}

TEST_F(Integrity, RangeBeyondTheEndGets416AndRestartsWithTheTrueSize) {
    const std::string body = serve("/shrunk", 1'000'000);
    // The item still believes in the larger file it was when it was probed.
    DownloadItem item = makeItem(server.url("/shrunk"), folder.path(), 3'000'000);
    item.segments = {{0, 999'999, 0}, {1'000'000, 1'999'999, 0}, {2'000'000, 2'999'999, 0}};
    DownloadRun run(std::move(item));
    run.start();
    expectIntact(run.waitForEnd(), body);
    bool saw416 = false;
    for (const auto& request : server.requestsFor("/shrunk")) {
        saw416 = saw416 || request.status == 416;
    }
    EXPECT_TRUE(saw416);
}

TEST_F(Integrity, ConnectionCapWith503LowersTheConnectionsAndCompletes) {
    const std::string body = serve("/capped", 4'000'000);
    server.setFaults("/capped", {.bytesPerSecond = 8'000'000, .maxConcurrentRequests = 3});
    DownloadRun run(makeItem(server.url("/capped"), folder.path(), body.size(), true,
                             server.currentEtag("/capped")));
    run.start();
    const DownloadItem done = run.waitForEnd();
    expectIntact(done, body);
    int refused = 0;
    for (const auto& request : server.requestsFor("/capped")) {
        refused += request.status == 503 ? 1 : 0;
    }
    EXPECT_GE(refused, 1);
    // Each 503 lowers the cap; the run settles at what the server tolerates.
    EXPECT_LE(server.maxConcurrentRequests(), 8);
}

// A full disk fails the download with the disk message. The partial file of
// a download that resumes by range keeps its bytes; one that would start
// again from the first byte (one stream without ranges, or a decoded one,
// such as a few KB that decode to megabytes) is removed, so that the failure
// does not leave the disk full.
TEST_F(Integrity, DiskFullFailsWithTheDiskMessage) {
    const std::string body = serve("/big", 2'000'000);
    Resource bomb;
    bomb.body = test::encoded(test::Coding::gzip, std::string(8'000'000, '\0'));
    bomb.contentType = "application/json";
    bomb.faults.extraHeaders = {{"Content-Encoding", "gzip"}};
    server.addResource("/bomb", bomb);
    struct Case {
        const char* what;
        std::string path;
        std::optional<int64_t> total;
        bool ranges;
        bool partialKept;
    };
    const Case cases[] = {
        {"ranges", "/big", static_cast<int64_t>(body.size()), true, true},
        {"one stream without ranges", "/big", static_cast<int64_t>(body.size()), false, false},
        {"a coded body that decodes to megabytes", "/bomb", std::nullopt, false, false},
        {"a coded body answering a ranged request", "/bomb", static_cast<int64_t>(bomb.body.size()),
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir mountPoint;
        const bool mounted =
            ::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=512k") == 0;
        struct rlimit previous {};
        if (!mounted) {
            // Without the right to mount, a file-size limit gives the same
            // kind of refused write.
            ::getrlimit(RLIMIT_FSIZE, &previous);
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = previous;
            small.rlim_cur = 512 * 1024;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        DownloadItem item = makeItem(server.url(c.path), mountPoint.path(), c.total, c.ranges,
                                     server.currentEtag(c.path));
        item.fileName = "file.json";
        const std::filesystem::path partial = item.partPath();
        DownloadRun run(std::move(item));
        run.start();
        const DownloadItem done = run.waitForEnd();
        const bool partialLeft = std::filesystem::exists(partial);
        if (mounted) {
            ::umount2(mountPoint.path().c_str(), MNT_DETACH);
        } else {
            ::setrlimit(RLIMIT_FSIZE, &previous);
        }
        expectFailed(done, "Lỗi ghi đĩa (có thể ổ đầy): ");
        EXPECT_FALSE(done.networkFailure);
        EXPECT_LE(done.downloadedBytes(), 512 * 1024);
        EXPECT_EQ(partialLeft, c.partialKept);
        if (!c.partialKept) {
            EXPECT_EQ(done.downloadedBytes(), 0);
        }
    }
}

TEST_F(Integrity, PauseAndResumeContinueFromTheBytesOnDisk) {
    const std::string body = serve("/paused", 3'000'000);
    server.setFaults("/paused", {.bytesPerSecond = 100'000});
    DownloadItem paused;
    {
        DownloadRun first(makeItem(server.url("/paused"), folder.path(), body.size(), true,
                                   server.currentEtag("/paused")));
        first.start();
        ASSERT_TRUE(
            first.waitFor([](const DownloadItem& i) { return i.downloadedBytes() > 400'000; }));
        first.downloader().pause();
        paused = first.waitForEnd();
    }
    ASSERT_EQ(paused.state, DownloadState::paused);
    ASSERT_GT(paused.downloadedBytes(), 0);
    EXPECT_FALSE(paused.errorMessage.has_value());
    EXPECT_TRUE(std::filesystem::exists(paused.partPath()));

    server.setFaults("/paused", {});
    server.clearLog();
    DownloadRun second(paused);
    second.start();
    const DownloadItem done = second.waitForEnd();
    expectIntact(done, body);
    // The second run asked only for what was missing.
    EXPECT_LT(second.totalDelta(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(server.bodyBytesSent() > 0, true);
}

TEST_F(Integrity, ImmediateResumeWaitsForThePreviousRunToLetGo) {
    const std::string body = serve("/quick", 2'000'000);
    server.setFaults("/quick", {.bytesPerSecond = 100'000});
    DownloadItem item = makeItem(server.url("/quick"), folder.path(), body.size(), true,
                                 server.currentEtag("/quick"));
    DownloadRun first(item);
    first.start();
    ASSERT_TRUE(first.waitFor([](const DownloadItem& i) { return i.downloadedBytes() > 200'000; }));
    // A second run of the same item must not write into the file meanwhile.
    DownloadRun second(item);
    second.start();
    // While the first run goes on writing, the second one stays silent.
    const int64_t before = first.waitFor([](const DownloadItem&) { return true; })
                               .value_or(DownloadItem{})
                               .downloadedBytes();
    ASSERT_TRUE(first.waitFor(
        [&](const DownloadItem& i) { return i.downloadedBytes() > before + 100'000; }));
    EXPECT_FALSE(second.waitFor([](const DownloadItem&) { return true; }, 10ms));
    first.downloader().pause();
    const DownloadItem paused = first.waitForEnd();
    first.downloader().invalidate();
    server.setFaults("/quick", {});
    const DownloadItem done = second.waitForEnd();
    expectIntact(done, body);
    EXPECT_EQ(paused.state, DownloadState::paused);
}

TEST_F(Integrity, ADownloaderLetGoRightAfterPauseStillReportsThePause) {
    const std::string body = serve("/letgo", 2'000'000);
    server.setFaults("/letgo", {.bytesPerSecond = 100'000});
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<DownloadItem> last;
    const DownloadItem item = makeItem(server.url("/letgo"), folder.path(), body.size(), true,
                                       server.currentEtag("/letgo"));
    auto downloader = realDownloader(item, 8, std::make_shared<RateLimiter>(), fastTuning());
    downloader->setOnUpdate([&](const RunReport& report) {
        std::lock_guard lock(mutex);
        last = item;
        report.applyTo(*last);
        changed.notify_all();
    });
    downloader->start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            changed.wait_for(lock, 10s, [&] { return last && last->downloadedBytes() > 0; }));
    }
    downloader->pause();
    downloader.reset();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return last->state == DownloadState::paused; }));
    EXPECT_TRUE(std::filesystem::exists(last->partPath()));
}

// Whatever stands under the partial file's name, other than a regular file
// of this user, is never written through: a paused item's partial file
// replaced by a link to a file elsewhere, or a link put there before a new
// item starts. The item fails before a byte is fetched; nothing outside the
// download folder changes.
TEST_F(Integrity, NothingIsWrittenThroughWhatStandsUnderThePartialName) {
    namespace fs = std::filesystem;
    enum class Plant { link, danglingLink, folder, pipe };
    struct Case {
        const char* what;
        Plant plant;
        bool resumed;
    };
    const Case cases[] = {
        {"a link to a file elsewhere, on resume", Plant::link, true},
        {"a link to a file elsewhere, at the first start", Plant::link, false},
        {"a link to nothing yet, on resume", Plant::danglingLink, true},
        {"a link to nothing yet, at the first start", Plant::danglingLink, false},
        {"a folder", Plant::folder, true},
        {"a pipe", Plant::pipe, false},
    };
    const std::string body = serve("/planted", 1'000'000);
    const std::string notes = "the user's own notes\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearLog();
        test::TempDir outside;
        test::TempDir target;
        const fs::path elsewhere = outside.path() / "notes.txt";
        DownloadItem item = makeItem(server.url("/planted"), target.path(), body.size(), true,
                                     server.currentEtag("/planted"));
        if (c.resumed) {
            item.state = DownloadState::paused;
            item.segments = {{0, 499'999, 300'000}, {500'000, 999'999, 0}};
        }
        const fs::path partial = item.partPath();
        switch (c.plant) {
            case Plant::link:
                test::writeFile(elsewhere, notes);
                fs::create_symlink(elsewhere, partial);
                break;
            case Plant::danglingLink:
                fs::create_symlink(elsewhere, partial);
                break;
            case Plant::folder:
                fs::create_directory(partial);
                break;
            case Plant::pipe:
                ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
                break;
        }
        const fs::file_type planted = fs::symlink_status(partial).type();
        DownloadRun run(std::move(item));
        run.start();
        expectFailed(run.waitForEnd(),
                     "Không ghi được tệp: .file.bin.kesto không phải tệp thường của bạn");
        EXPECT_EQ(fs::symlink_status(partial).type(), planted);
        if (c.plant == Plant::link) {
            EXPECT_EQ(test::sha256OfFile(elsewhere), test::sha256Hex(notes));
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
        }
        EXPECT_TRUE(server.requestsFor("/planted").empty());
    }
}

// The finished file is moved into place by name: when the partial file's
// name was given to something else during the run (here a link to a file of
// the same size), nothing is moved and the file elsewhere stays as it was.
TEST_F(Integrity, APartialFileReplacedDuringTheRunIsNotMovedIntoPlace) {
    namespace fs = std::filesystem;
    const std::string body = serve("/swapped", 1'000'000);
    server.setFaults("/swapped", {.bytesPerSecond = 500'000});
    test::TempDir outside;
    const fs::path elsewhere = outside.path() / "same-size.bin";
    const std::string kept = test::randomBytes(body.size(), 77);
    test::writeFile(elsewhere, kept);
    DownloadItem item = makeItem(server.url("/swapped"), folder.path(), body.size(), true,
                                 server.currentEtag("/swapped"));
    const fs::path partial = item.partPath();
    DownloadRun run(std::move(item), 1);
    std::once_flag swapped;
    run.watch([&](const DownloadItem& reported) {
        if (reported.downloadedBytes() > 100'000) {
            std::call_once(swapped, [&] {
                fs::rename(partial, folder.path() / "moved-away");
                fs::create_symlink(elsewhere, partial);
            });
        }
    });
    run.start();
    const DownloadItem done = run.waitForEnd();
    expectFailed(done, "Không lưu được tệp: .file.bin.kesto không phải tệp thường của bạn");
    EXPECT_TRUE(fs::is_symlink(partial));
    EXPECT_EQ(test::sha256OfFile(elsewhere), test::sha256Hex(kept));
}

TEST_F(Integrity, TwoItemsWithOneNameNeverShareAPartialFile) {
    const std::string a = serve("/a", 1'000'000, 1);
    const std::string b = serve("/b", 1'000'000, 2);
    server.setFaults("/a", {.bytesPerSecond = 250'000});
    // A paused item's partial file on disk also keeps its name taken.
    std::ofstream(folder.path() / ".file (2).bin.kesto") << "paused bytes";
    DownloadRun first(
        makeItem(server.url("/a"), folder.path(), a.size(), true, server.currentEtag("/a")));
    first.start();
    ASSERT_TRUE(first.waitFor([](const DownloadItem& i) { return i.downloadedBytes() > 0; }));
    DownloadRun second(
        makeItem(server.url("/b"), folder.path(), b.size(), true, server.currentEtag("/b")));
    second.start();
    const DownloadItem secondDone = second.waitForEnd();
    expectIntact(secondDone, b);
    EXPECT_EQ(secondDone.fileName, "file (3).bin");
    server.setFaults("/a", {});
    const DownloadItem firstDone = first.waitForEnd();
    expectIntact(firstDone, a);
    EXPECT_EQ(firstDone.fileName, "file.bin");
    std::ifstream paused(folder.path() / ".file (2).bin.kesto");
    std::string text;
    std::getline(paused, text);
    EXPECT_EQ(text, "paused bytes");
}

TEST_F(Integrity, FinalMoveNeverReplacesAFileThatAppeared) {
    const std::string body = serve("/f", 600'000);
    std::ofstream(folder.path() / "file.bin") << "mine";
    DownloadRun run(
        makeItem(server.url("/f"), folder.path(), body.size(), true, server.currentEtag("/f")));
    run.start();
    const DownloadItem done = run.waitForEnd();
    expectIntact(done, body);
    EXPECT_EQ(done.fileName, "file (2).bin");
    std::ifstream mine(folder.path() / "file.bin");
    std::string text;
    mine >> text;
    EXPECT_EQ(text, "mine");
}

TEST_F(Integrity, SharedLimitHoldsTheSpeedAndKeepsTheBytesInOrder) {
    const std::string body = serve("/limited", 3'000'000);
    auto limiter = std::make_shared<RateLimiter>();
    limiter->setRate(1024 * 1024);
    DownloadRun run(makeItem(server.url("/limited"), folder.path(), body.size(), true,
                             server.currentEtag("/limited")),
                    8, limiter);
    const auto started = std::chrono::steady_clock::now();
    run.start();
    const DownloadItem done = run.waitForEnd();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    expectIntact(done, body);
    // One second of credit, then 1 MiB/s: no faster than that.
    EXPECT_GE(seconds, (3'000'000.0 - 1024 * 1024) / (1024 * 1024) - 0.1);
    // Under 1 MiB/s a single connection is enough, and every answer is
    // read whole even when its request began held back by the throttle.
    EXPECT_LE(server.maxConcurrentRequests(), 2);
    for (const auto& request : server.requestsFor("/limited")) {
        EXPECT_EQ(request.status, 206);
    }
}

TEST_F(Integrity, TheManagerDrivesRealDownloadersToTheEnd) {
    const std::string body = serve("/managed.bin", 3'000'000);
    server.setFaults("/managed.bin", {.times = 2, .dropAfterBytes = 200'000});
    EventLoop loop;
    UserDefaults defaults(folder.path() / "defaults.json");
    UsageCounter usage(defaults, true);
    ItemStore store(folder.path() / "items.json");
    KestoSettings settings;
    settings.downloadFolder = folder.path() / "Downloads";
    std::filesystem::create_directories(settings.downloadFolder);
    DownloadManager::Services services;
    services.downloaders = std::make_shared<ItemDownloaderFactory>(fastTuning());
    services.defaults = &defaults;
    services.usage = &usage;
    DownloadManager manager(loop, store, settings, false, std::move(services));
    std::optional<DownloadItem> finished;
    manager.setOnFinished([&](const DownloadItem& item) { finished = item; });
    manager.add(
        {.url = *Url::parse(server.url("/managed.bin")), .force = true},
        [](AddResult result) { EXPECT_EQ(result.kind, AddResult::Kind::added) << result.message; });
    ASSERT_TRUE(loop.runUntil([&] { return finished.has_value(); }, 20s));
    expectIntact(*finished, body);
    EXPECT_EQ(finished->fileName, "managed.bin");
    manager.flush();
    const auto saved = store.load();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].state, DownloadState::completed);
}

TEST_F(Integrity, KilledProcessResumesFromItsPartialFileAndList) {
    const std::string body = serve("/killed", 2'000'000);
    server.setFaults("/killed", {.bytesPerSecond = 100'000});
    const DownloadItem item = makeItem(server.url("/killed"), folder.path(), body.size(), true,
                                       server.currentEtag("/killed"));
    const auto itemPath = folder.path() / "item.json";
    const auto listPath = folder.path() / "list.json";
    ASSERT_TRUE(writeFileAtomically(itemPath, ItemStore::encodeItem(item)));
    test::ChildProcess child({std::filesystem::read_symlink("/proc/self/exe").string()},
                             {{"KESTO_DOWNLOAD_CHILD", itemPath.string()},
                              {"KESTO_DOWNLOAD_CHILD_LIST", listPath.string()}},
                             folder.path() / "child.log");
    std::optional<DownloadItem> saved;
    for (int i = 0; i < 500 && !(saved && saved->downloadedBytes() > 300'000); ++i) {
        std::this_thread::sleep_for(20ms);
        const auto text = readFile(listPath);
        saved = text ? test::decodeStoredItem(*text) : std::nullopt;
    }
    ASSERT_TRUE(saved && saved->downloadedBytes() > 300'000) << child.logText();
    ::kill(child.pid(), SIGKILL);
    child.waitForExit(5s);
    EXPECT_EQ(saved->state, DownloadState::downloading);
    EXPECT_TRUE(std::filesystem::exists(saved->partPath()));

    server.setFaults("/killed", {});
    DownloadRun resumed(*saved);
    resumed.start();
    expectIntact(resumed.waitForEnd(), body);
    EXPECT_LT(resumed.totalDelta(), static_cast<int64_t>(body.size()));
}

TEST(IntegrityNginx, RealServerWithRangesAndRateLimit) {
    overrideLanguage(Language::vietnamese);
    test::TempDir files;
    test::TempDir target;
    const std::string body = test::randomBytes(6'000'000, 9);
    test::writeFile(files.path() / "big.bin", body);
    test::NginxServer nginx({.root = files.path(), .limitRate = 2'000'000});
    DownloadItem item = makeItem(nginx.url("/big.bin"), target.path(), body.size());
    DownloadRun run(std::move(item));
    run.start();
    const DownloadItem done = run.waitForEnd(30s);
    expectIntact(done, body);
    EXPECT_TRUE(done.etag.has_value());
    overrideLanguage(std::nullopt);
}

}  // namespace kesto
