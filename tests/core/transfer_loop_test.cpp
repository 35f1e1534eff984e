// The one transfer loop of the downloads: each download's work in order on
// one thread; a download let go in the middle of its own callback; quitting
// with work queued and many transfers running; stuck transfers ended by their
// time-outs while the others go on; no thread of a download outlives main,
// however the last reference to a downloader was dropped, and none is held by
// a name lookup that does not answer, nor by a keyring slow to give a site's
// login.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/curl_transport.h"
#include "core/engine/item_downloader.h"
#include "core/engine/kesto_net.h"
#include "core/engine/rate_limiter.h"
#include "core/model/localization.h"
#include "core/support/event_loop.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"
#include "support/fault_server.h"
#include "support/live_engine.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "support/time_scale.h"

using namespace std::chrono_literals;

namespace kesto {

namespace {

std::set<std::string> threadIds() {
    std::set<std::string> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// Made before anything of the engine, so destroyed after all of it as the
// process exits: by then only the threads the process had before its first
// download may be left (a sanitizer's runtime keeps one of its own).
struct LastToGo {
    std::set<std::string> before;
    ~LastToGo() {
        if (std::getenv("KESTO_EXIT_CHILD") == nullptr) {
            return;
        }
        std::vector<std::string> left;
        for (const std::string& id : threadIds()) {
            if (!before.contains(id)) {
                left.push_back(id);
            }
        }
        if (!left.empty()) {
            std::fputs("a thread outlived main\n", stderr);
            for (const std::string& id : left) {
                std::FILE* comm = std::fopen(("/proc/self/task/" + id + "/comm").c_str(), "r");
                char name[64] = {};
                if (comm != nullptr && std::fgets(name, sizeof name, comm) != nullptr) {
                    std::fputs(name, stderr);
                }
                if (comm != nullptr) {
                    std::fclose(comm);
                }
            }
            std::_Exit(7);
        }
    }
} lastToGo;

// The test binary doubles as a process that quits right after two downloads
// of one link ended, as the application does when asked to quit: the
// downloaders are let go while the last report of each is still being handed
// over (slowly, here) on the loop, so that the loop drops the last reference;
// then the engine goes and the process exits.
void runExitChild(const char* folder) {
    // A sanitizer's runtime starts its helper thread with the first thread
    // made; that one is the runtime's, not the engine's.
    std::thread([] {}).join();
    lastToGo.before = threadIds();
    test::FaultServer server;
    server.addResource("/same.bin", test::randomBytes(600'000, 4));
    {
        DownloaderTuning tuning;
        tuning.backoffScale = 0.02;
        // The keyring's client keeps a thread of its own for the process.
        tuning.siteLogin = [](const Url&) { return std::optional<std::string>(); };
        auto factory = std::make_unique<ItemDownloaderFactory>(tuning);
        auto limiter = std::make_shared<RateLimiter>();
        std::mutex mutex;
        std::condition_variable changed;
        int ended = 0;
        std::vector<std::shared_ptr<Downloader>> downloaders;
        for (int i = 0; i < 2; ++i) {
            DownloadItem item(Uuid::make(), *Url::parse(server.url("/same.bin")), "same.bin",
                              folder, {});
            item.totalBytes = 600'000;
            item.acceptsRanges = true;
            auto downloader = factory->make(item, 8, limiter);
            auto told = std::make_shared<bool>(false);
            downloader->setOnUpdate([&, told](const RunReport& reported) {
                if (reported.state.isActive() || *told) {
                    return;
                }
                *told = true;
                {
                    std::lock_guard lock(mutex);
                    ++ended;
                }
                changed.notify_all();
                std::this_thread::sleep_for(300ms);
            });
            downloaders.push_back(downloader);
        }
        for (auto& downloader : downloaders) {
            downloader->start();
        }
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, 20s, [&] { return ended == 2; })) {
                std::_Exit(3);
            }
        }
        // What the manager does with an ended run: a last request queued on
        // the downloader's queue holds it while this thread lets it go.
        for (auto& downloader : downloaders) {
            downloader->pause();
        }
        downloaders.clear();
        factory.reset();
    }
    server.stop();
    std::exit(0);
}

// The lookup child's answers besides 0.
constexpr int kNoPrivateResolver = 77;
constexpr int kPauseHeld = 4;
constexpr int kEndHeld = 5;

// A name server on loopback that takes every question and never answers,
// seen by this process alone: its own mount namespace gets a resolver
// configuration naming it. Exits kNoPrivateResolver where that needs rights
// the test does not have.
void answerNoLookups(const std::filesystem::path& folder) {
    const char* address = "127.83.41.7";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "no mount namespace of our own: %s\n", std::strerror(errno));
        std::_Exit(kNoPrivateResolver);
    }
    // Never read: questions wait in the socket's buffer, unanswered.
    const int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    inet_pton(AF_INET, address, &at.sin_addr);
    if (server < 0 || bind(server, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        std::fprintf(stderr, "no silent name server: %s\n", std::strerror(errno));
        std::_Exit(kNoPrivateResolver);
    }
    const auto config = folder / "resolv.conf";
    std::FILE* file = std::fopen(config.c_str(), "w");
    // glibc waits at most 30 s per try.
    std::fprintf(file, "nameserver %s\noptions timeout:30 attempts:1\n", address);
    std::fclose(file);
    if (mount(config.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "no private resolver configuration: %s\n", std::strerror(errno));
        std::_Exit(kNoPrivateResolver);
    }
}

// The test binary doubles as a process whose name lookups never answer: a
// download is paused while its server's name is being looked up, then let
// go with its engine, as a user's Pause and then Quit do when the network's
// name server has gone silent. Neither may wait for the lookup.
void runSilentLookupChild(const char* folder) {
    answerNoLookups(folder);
    DownloaderTuning tuning = test::withoutLogins();
    auto factory = std::make_unique<ItemDownloaderFactory>(tuning);
    DownloadItem item(Uuid::make(), *Url::parse("http://files.kesto-silent.test/big.bin"),
                      "big.bin", folder, {});
    item.totalBytes = 1'000'000;
    item.acceptsRanges = true;
    auto downloader = factory->make(item, 1, std::make_shared<RateLimiter>());
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    downloader->setOnUpdate([&](const RunReport& reported) {
        if (reported.state.isActive()) {
            return;
        }
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        changed.notify_all();
    });
    downloader->start();
    // The request is on its way to the silent server by now.
    std::this_thread::sleep_for(500ms);
    const auto bound = test::scaled(3s);
    const auto pausedAt = std::chrono::steady_clock::now();
    downloader->pause();
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 40s, [&] { return stopped; })) {
            std::_Exit(kPauseHeld);
        }
    }
    const auto paused = std::chrono::steady_clock::now() - pausedAt;
    std::fprintf(stderr, "paused after %lld ms\n",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(paused).count()));
    if (paused > bound) {
        std::_Exit(kPauseHeld);
    }
    const auto letGoAt = std::chrono::steady_clock::now();
    downloader.reset();
    factory.reset();
    if (std::chrono::steady_clock::now() - letGoAt > bound) {
        std::_Exit(kEndHeld);
    }
    std::_Exit(0);
}

const bool kIsExitChild = [] {
    if (const char* folder = std::getenv("KESTO_EXIT_CHILD")) {
        runExitChild(folder);
    }
    if (const char* folder = std::getenv("KESTO_SILENT_LOOKUP_CHILD")) {
        runSilentLookupChild(folder);
    }
    return false;
}();

}  // namespace

TEST(TransferLoop, NoThreadOfADownloadOutlivesMain) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        test::TempDir folder;
        test::ChildProcess child({std::filesystem::read_symlink("/proc/self/exe").string()},
                                 {{"KESTO_EXIT_CHILD", folder.path().string()}},
                                 folder.path() / "child.log");
        const auto status = child.waitForExit(30s);
        ASSERT_TRUE(status.has_value()) << "the child did not end";
        EXPECT_EQ(*status, 0) << child.logText();
    }
}

TEST(TransferLoop, ALookupThatNeverAnswersHoldsNeitherPauseNorTheEnd) {
    test::TempDir folder;
    test::ChildProcess child({std::filesystem::read_symlink("/proc/self/exe").string()},
                             {{"KESTO_SILENT_LOOKUP_CHILD", folder.path().string()}},
                             folder.path() / "child.log");
    const auto status = child.waitForExit(90s);
    ASSERT_TRUE(status.has_value()) << "the child did not end";
    if (*status == kNoPrivateResolver) {
        GTEST_SKIP() << "a private resolver configuration needs a mount namespace: "
                     << child.logText();
    }
    EXPECT_NE(*status, kPauseHeld) << "the pause waited for the lookup: " << child.logText();
    EXPECT_NE(*status, kEndHeld) << "letting go waited for the lookup: " << child.logText();
    EXPECT_EQ(*status, 0) << child.logText();
}

namespace {

using test::waitUntil;

struct Recorder : TransferDelegate {
    bool transferResponse(uint64_t, const ResponseHead&) override { return true; }
    void transferData(uint64_t, std::span<const char> bytes) override {
        received += static_cast<int64_t>(bytes.size());
    }
    void transferEnded(uint64_t, std::optional<TransferError> error) override {
        std::lock_guard lock(mutex);
        end = error;
        endedAt = Clock::now();
        ended = true;
    }
    std::atomic<int64_t> received{0};
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::optional<TransferError> end;
    SteadyTime endedAt;
};

}  // namespace

// Four downloads fed at once from four threads: each download's tasks and
// timers run in the order they were queued, and every one on the loop's one
// thread.
TEST(TransferLoop, EachDownloadsWorkRunsInOrderOnTheOneThread) {
    constexpr int kDownloads = 4;
    constexpr int kTasks = 300;
    TransferLoop loop;
    std::vector<std::unique_ptr<CurlTransport>> transports;
    for (int i = 0; i < kDownloads; ++i) {
        transports.push_back(std::make_unique<CurlTransport>(loop, CurlTransport::Options{}));
    }
    std::mutex mutex;
    std::map<int, std::vector<int>> order;
    std::set<std::thread::id> threads;
    std::atomic<int> ran{0};
    auto record = [&](int download, int step) {
        std::lock_guard lock(mutex);
        order[download].push_back(step);
        threads.insert(std::this_thread::get_id());
        ++ran;
    };
    std::vector<std::thread> feeders;
    for (int d = 0; d < kDownloads; ++d) {
        feeders.emplace_back([&, d] {
            Executor& queue = transports[size_t(d)]->queue();
            for (int step = 0; step < kTasks; ++step) {
                queue.post([&, d, step] { record(d, step); });
            }
        });
    }
    for (auto& feeder : feeders) {
        feeder.join();
    }
    ASSERT_TRUE(waitUntil([&] { return ran == kDownloads * kTasks; }, 10s));
    std::lock_guard lock(mutex);
    std::vector<int> expected(kTasks);
    for (int step = 0; step < kTasks; ++step) {
        expected[size_t(step)] = step;
    }
    for (int d = 0; d < kDownloads; ++d) {
        EXPECT_EQ(order[d], expected) << "download " << d;
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

namespace {

// Blocks in its first piece of data until the test lets it go on, and notes
// on which thread and when it was destroyed.
struct HeldInCallback : TransferDelegate {
    bool transferResponse(uint64_t, const ResponseHead&) override { return true; }
    void transferData(uint64_t, std::span<const char>) override {
        if (++calls > 1) {
            return;
        }
        std::unique_lock lock(mutex);
        inCallback = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return letGo; });
        inCallback = false;
    }
    void transferEnded(uint64_t, std::optional<TransferError>) override { ++ends; }
    ~HeldInCallback() override {
        std::lock_guard lock(*gone);
        destroyedInCallback = inCallback;
        destroyedOn = std::this_thread::get_id();
        destroyed = true;
    }
    std::atomic<int> calls{0};
    std::atomic<int> ends{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool inCallback = false;
    bool letGo = false;
    // Outlive the delegate.
    std::shared_ptr<std::mutex> gone = std::make_shared<std::mutex>();
    static inline bool destroyed = false;
    static inline bool destroyedInCallback = false;
    static inline std::thread::id destroyedOn;
};

}  // namespace

// The manager lets a download go (its transport and its last reference)
// while the download is inside its own callback on the loop: the callback
// ends in peace, the download goes right after it on the loop's thread,
// nothing more reaches it, and the loop goes on serving the other downloads.
TEST(TransferLoop, ADownloadLetGoInsideItsOwnCallbackGoesAfterIt) {
    test::FaultServer server;
    server.addResource("/held.bin", test::randomBytes(2'000'000, 5));
    server.addResource("/next.bin", test::randomBytes(300'000, 6));
    server.setFaults("/held.bin", {.bytesPerSecond = 500'000});
    TransferLoop loop;
    auto transport = std::make_unique<CurlTransport>(loop, CurlTransport::Options{});
    auto held = std::make_shared<HeldInCallback>();
    const std::shared_ptr<std::mutex> gone = held->gone;
    const TransferRequest request{*Url::parse(server.url("/held.bin")), {}, false};
    CurlTransport* raw = transport.get();
    raw->setDelegate(held);
    raw->queue().post([raw, request] { raw->begin(request, false); });
    HeldInCallback* watched = held.get();
    {
        std::unique_lock lock(watched->mutex);
        ASSERT_TRUE(watched->changed.wait_for(lock, 10s, [&] { return watched->inCallback; }));
    }
    std::thread::id loopThread;
    // Let go of both while the callback runs.
    transport.reset();
    held.reset();
    {
        std::lock_guard lock(*gone);
        EXPECT_FALSE(HeldInCallback::destroyed) << "destroyed under its own callback";
    }
    {
        std::lock_guard lock(watched->mutex);
        watched->letGo = true;
    }
    watched->changed.notify_all();
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(*gone);
            return HeldInCallback::destroyed;
        },
        10s));
    {
        std::lock_guard lock(*gone);
        EXPECT_FALSE(HeldInCallback::destroyedInCallback);
        EXPECT_NE(HeldInCallback::destroyedOn, std::this_thread::get_id());
        loopThread = HeldInCallback::destroyedOn;
    }
    // Another download on the same loop runs to its end meanwhile.
    CurlTransport next(loop, CurlTransport::Options{});
    auto recorder = std::make_shared<Recorder>();
    next.setDelegate(recorder);
    const TransferRequest nextRequest{*Url::parse(server.url("/next.bin")), {}, false};
    std::atomic<bool> onLoop{false};
    next.queue().post([&] {
        onLoop = std::this_thread::get_id() == loopThread;
        next.begin(nextRequest, false);
    });
    ASSERT_TRUE(waitUntil([&] { return recorder->ended.load(); }, 10s));
    EXPECT_TRUE(onLoop);
    EXPECT_EQ(recorder->received.load(), 300'000);
    std::lock_guard lock(recorder->mutex);
    EXPECT_FALSE(recorder->end.has_value());
}

// Requests that stall (a connection never accepted, nothing at all, or a
// header block and then nothing) end by their connect or idle time-out
// alone, each on time, while a download on the same loop runs to its end at
// full speed beside them.
TEST(TransferLoop, StuckTransfersEndByTheirTimeOutsWithoutHoldingTheOthers) {
    test::FaultServer server;
    server.addResource("/silent", test::randomBytes(100'000, 7));
    server.addResource("/stalls", test::randomBytes(100'000, 8));
    server.addResource("/fine", test::randomBytes(3'000'000, 9));
    server.setFaults("/silent", {.stallBeforeHeaders = true});
    server.setFaults("/stalls", {.stallAfterBytes = 1000});
    // A listener whose queue of connections is full: the kernel drops every
    // further handshake, so a connect to it waits for its time-out.
    const int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(bind(full, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(full, 0), 0);
    ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    const std::string unanswered =
        "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/never";
    TransferLoop loop;
    CurlTransport::Options options;
    options.timeouts.connect = 1s;
    options.timeouts.lowSpeedTime = 1s;
    struct Run {
        std::string path;
        std::unique_ptr<CurlTransport> transport;
        std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    };
    std::vector<Run> runs;
    for (const char* path : {"/silent", "/stalls", "/fine", "connect"}) {
        Run run{path, std::make_unique<CurlTransport>(loop, options)};
        run.transport->setDelegate(run.recorder);
        runs.push_back(std::move(run));
    }
    const auto began = Clock::now();
    for (auto& run : runs) {
        CurlTransport* transport = run.transport.get();
        const std::string url = run.path == "connect" ? unanswered : server.url(run.path);
        const TransferRequest request{*Url::parse(url), {}, false};
        transport->queue().post([transport, request] { transport->begin(request, false); });
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::ranges::all_of(runs,
                                       [](const Run& run) { return run.recorder->ended.load(); });
        },
        test::scaled(10s)));
    for (const auto& run : runs) {
        SCOPED_TRACE(run.path);
        std::lock_guard lock(run.recorder->mutex);
        const auto took = run.recorder->endedAt - began;
        if (run.path == "/fine") {
            EXPECT_FALSE(run.recorder->end.has_value());
            EXPECT_EQ(run.recorder->received.load(), 3'000'000);
            EXPECT_LT(took, 1s) << "held behind the stuck requests";
            continue;
        }
        ASSERT_TRUE(run.recorder->end.has_value());
        EXPECT_EQ(run.recorder->end->code, static_cast<int>(UrlError::timedOut));
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, test::scaled(3s));
    }
    close(filler);
    close(full);
}

// Quitting with 32 downloads running and work queued for each (a pause asked
// for, as the manager asks as it goes, while the loop is busy in another
// download's report): destroying the factory ends every transfer and drops
// the queued work at once, lets every downloader go, and leaves no
// connection open.
TEST(TransferLoop, QuitWithThirtyTwoDownloadsRunningEndsEveryTransfer) {
    constexpr int kDownloads = 32;
    test::FaultServer server;
    for (int i = 0; i < kDownloads; ++i) {
        const std::string path = "/q" + std::to_string(i) + ".bin";
        server.addResource(path, test::randomBytes(4'000'000, uint64_t(100 + i)));
        server.setFaults(path, {.bytesPerSecond = 200'000});
    }
    test::TempDir folder;
    DownloaderTuning tuning = test::withoutLogins();
    auto factory = std::make_unique<ItemDownloaderFactory>(tuning);
    auto limiter = std::make_shared<RateLimiter>();
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<int> started;
        bool blocking = false;
        bool release = false;
        std::atomic<int> reportsAfterQuit{0};
        std::atomic<bool> quit{false};
    };
    auto shared = std::make_shared<Shared>();
    std::vector<std::shared_ptr<Downloader>> downloaders;
    std::vector<std::weak_ptr<Downloader>> watched;
    for (int i = 0; i < kDownloads; ++i) {
        const std::string name = "q" + std::to_string(i) + ".bin";
        DownloadItem item(Uuid::make(), *Url::parse(server.url("/" + name)), name, folder.path(),
                          {});
        item.totalBytes = 4'000'000;
        item.acceptsRanges = true;
        auto downloader = factory->make(item, 2, limiter);
        downloader->setOnUpdate([shared, i](const RunReport& reported) {
            if (shared->quit) {
                ++shared->reportsAfterQuit;
            }
            std::unique_lock lock(shared->mutex);
            if (reported.delta > 0) {
                shared->started.insert(i);
                shared->changed.notify_all();
            }
            // The loop is held here, in one download's report, while the
            // test queues work for all of them and quits.
            if (i == 0 && shared->started.size() == size_t(kDownloads) && !shared->blocking) {
                shared->blocking = true;
                shared->changed.notify_all();
                shared->changed.wait_for(lock, 10s, [&] { return shared->release; });
            }
        });
        watched.push_back(downloader);
        downloaders.push_back(std::move(downloader));
    }
    for (auto& downloader : downloaders) {
        downloader->start();
    }
    {
        std::unique_lock lock(shared->mutex);
        ASSERT_TRUE(shared->changed.wait_for(
            lock, test::scaled(20s), [&] { return shared->started.size() == size_t(kDownloads); }));
        ASSERT_TRUE(
            shared->changed.wait_for(lock, test::scaled(10s), [&] { return shared->blocking; }));
    }
    EXPECT_GE(server.connectionCount(), kDownloads);
    for (auto& downloader : downloaders) {
        downloader->pause();
    }
    downloaders.clear();
    std::thread quitting([&] {
        shared->quit = true;
        factory.reset();
    });
    std::this_thread::sleep_for(50ms);
    const auto releasedAt = Clock::now();
    {
        std::lock_guard lock(shared->mutex);
        shared->release = true;
    }
    shared->changed.notify_all();
    quitting.join();
    EXPECT_LT(Clock::now() - releasedAt, test::scaled(2s)) << "the quit waited for transfers";
    for (const auto& weak : watched) {
        EXPECT_TRUE(weak.expired()) << "a downloader outlived its factory";
    }
    EXPECT_TRUE(server.waitForIdle(5s)) << "a transfer's connection is still open";
    const int after = shared->reportsAfterQuit.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(shared->reportsAfterQuit.load(), after);
}

// The disk work of one download (here its finishing, which flushes, moves
// and notes the file) runs off the loop: while it takes its time, another
// download of the same factory goes on receiving and ends.
TEST(TransferLoop, ADownloadsSlowDiskWorkHoldsNoOtherDownload) {
    test::FaultServer server;
    server.addResource("/first.bin", test::randomBytes(200'000, 21));
    server.addResource("/second.bin", test::randomBytes(2'000'000, 22));
    server.setFaults("/second.bin", {.bytesPerSecond = 4'000'000});
    test::TempDir folder;
    DownloaderTuning tuning = test::withoutLogins();
    ItemDownloaderFactory factory(tuning);
    auto limiter = std::make_shared<RateLimiter>();
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        bool finishing = false;
        bool finishingOver = false;
        std::optional<SteadyTime> secondEnded;
        DownloadState secondState = DownloadState::queued;
    };
    auto seen = std::make_shared<Seen>();
    const auto item = [&](const std::string& name) {
        DownloadItem made(Uuid::make(), *Url::parse(server.url("/" + name)), name, folder.path(),
                          {});
        made.acceptsRanges = true;
        return made;
    };
    auto first = factory.make(item("first.bin"), 1, limiter);
    first->setOnUpdate([](const RunReport&) {});
    first->setOnFinishing([seen](const DownloadItem&, const std::string&, int64_t) {
        {
            std::lock_guard lock(seen->mutex);
            seen->finishing = true;
        }
        seen->changed.notify_all();
        std::this_thread::sleep_for(test::scaled(1500ms));
        std::lock_guard lock(seen->mutex);
        seen->finishingOver = true;
    });
    auto second = factory.make(item("second.bin"), 2, limiter);
    second->setOnUpdate([seen](const RunReport& reported) {
        if (reported.state.isActive()) {
            return;
        }
        std::lock_guard lock(seen->mutex);
        seen->secondEnded = Clock::now();
        seen->secondState = reported.state;
        seen->changed.notify_all();
    });
    first->start();
    {
        std::unique_lock lock(seen->mutex);
        ASSERT_TRUE(seen->changed.wait_for(lock, 10s, [&] { return seen->finishing; }));
    }
    const auto began = Clock::now();
    second->start();
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, 20s, [&] { return seen->secondEnded.has_value(); }));
    EXPECT_EQ(seen->secondState, DownloadState::completed);
    EXPECT_FALSE(seen->finishingOver) << "the other download waited for the slow disk work ("
                                      << (*seen->secondEnded - began) / 1ms << " ms)";
    lock.unlock();
    first->invalidate();
    second->invalidate();
}

namespace {

// Holds one file's work in a downloader's test seam (its disk work, its site
// login's look-up) until opened.
class SeamGate {
  public:
    explicit SeamGate(std::string fileName) : m_fileName(std::move(fileName)) {}

    // The seam: waits while the gate is shut, for this gate's file only.
    std::function<void(const std::string&)> seam() {
        return [this](const std::string& fileName) {
            if (fileName != m_fileName) {
                return;
            }
            std::unique_lock lock(m_mutex);
            m_reached = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, 30s, [&] { return m_open; });
        };
    }
    bool reached(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_reached; });
    }
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

  private:
    const std::string m_fileName;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_open = false;
};

// The last report of each download that ended, by file name.
struct RunEnds {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, RunReport> reports;

    std::function<void(const RunReport&)> recorder(const std::string& name) {
        return [this, name](const RunReport& reported) {
            if (reported.state.isActive()) {
                return;
            }
            std::lock_guard lock(mutex);
            reports.insert_or_assign(name, reported);
            changed.notify_all();
        };
    }
    std::optional<RunReport> ended(const std::string& name, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return reports.contains(name); });
        const auto found = reports.find(name);
        return found == reports.end() ? std::nullopt : std::optional<RunReport>(found->second);
    }
    std::optional<DownloadState> state(const std::string& name, std::chrono::milliseconds limit) {
        const auto report = ended(name, limit);
        return report ? std::optional<DownloadState>(report->state) : std::nullopt;
    }
    // Starts a ranged download of `size` bytes from `url` into `folder`,
    // its end recorded under `name`.
    std::shared_ptr<ItemDownloader> start(ItemDownloaderFactory& factory, const std::string& url,
                                          const std::string& name,
                                          const std::filesystem::path& folder, size_t size,
                                          int connections = 2,
                                          std::shared_ptr<RateLimiter> limiter = nullptr) {
        DownloadItem item(Uuid::make(), *Url::parse(url), name, folder, {});
        item.totalBytes = static_cast<int64_t>(size);
        item.acceptsRanges = true;
        auto downloader = factory.makeItemDownloader(
            item, connections, limiter ? std::move(limiter) : std::make_shared<RateLimiter>());
        downloader->setOnUpdate(recorder(name));
        downloader->start();
        return downloader;
    }
};

}  // namespace

// A download whose disk stalls (its writes wait here in a test seam) holds
// neither another download's transfers on the same loop nor more than its
// small budget of bytes in memory; once the disk answers again it completes
// with the right bytes.
TEST(TransferLoop, ADownloadsStalledWritesHoldNoOtherDownloadAndLittleMemory) {
    test::FaultServer server;
    const std::string stalledBody = test::randomBytes(16'000'000, 31);
    const std::string otherBody = test::randomBytes(3'000'000, 32);
    server.addResource("/stalled.bin", stalledBody);
    server.addResource("/other.bin", otherBody);
    test::TempDir folder;
    SeamGate gate("stalled.bin");
    DownloaderTuning tuning = test::withoutLogins();
    tuning.receiveBuffer = 64 * 1024;
    tuning.beforeWrite = gate.seam();
    ItemDownloaderFactory factory(tuning);
    auto limiter = std::make_shared<RateLimiter>();
    RunEnds ends;
    const auto start = [&](const std::string& name, size_t size) {
        return ends.start(factory, server.url("/" + name), name, folder.path(), size, 4, limiter);
    };
    auto stalled = start("stalled.bin", stalledBody.size());
    ASSERT_TRUE(gate.reached(10s));
    auto other = start("other.bin", otherBody.size());
    EXPECT_EQ(ends.state("other.bin", test::scaled(10s)), DownloadState::completed)
        << "the other download waited for the stalled disk";
    EXPECT_FALSE(ends.ended("stalled.bin", 0ms).has_value());
    gate.open();
    EXPECT_EQ(ends.state("stalled.bin", test::scaled(20s)), DownloadState::completed);
    EXPECT_EQ(test::sha256OfFile(folder.path() / "stalled.bin"), test::sha256Hex(stalledBody));
    EXPECT_EQ(test::sha256OfFile(folder.path() / "other.bin"), test::sha256Hex(otherBody));
    // The budget, and what the four requests had on their way as reading
    // paused: a receive buffer each.
    EXPECT_LE(stalled->mostBytesForDisk(), ItemDownloader::kWriteBudget + 4 * 64 * 1024);
    stalled->invalidate();
    other->invalidate();
}

// Making a run's folder and opening its partial file wait on the disk too:
// while one download's open is stalled (in a test seam), another on the same
// loop completes; the stalled one then goes on. A folder that cannot be made
// fails the run with its message, as before.
TEST(TransferLoop, ADownloadsStalledOpenHoldsNoOtherDownload) {
    test::FaultServer server;
    const std::string body = test::randomBytes(1'000'000, 41);
    server.addResource("/slow-open.bin", body);
    server.addResource("/other.bin", body);
    server.addResource("/nowhere.bin", body);
    test::TempDir folder;
    std::ofstream(folder.path() / "plain-file") << "x";
    SeamGate gate("slow-open.bin");
    DownloaderTuning tuning = test::withoutLogins();
    tuning.beforeOpen = gate.seam();
    ItemDownloaderFactory factory(tuning);
    auto limiter = std::make_shared<RateLimiter>();
    RunEnds ends;
    const auto start = [&](const std::string& name, const std::filesystem::path& directory) {
        return ends.start(factory, server.url("/" + name), name, directory, body.size(), 2,
                          limiter);
    };
    auto slow = start("slow-open.bin", folder.path() / "new-folder");
    ASSERT_TRUE(gate.reached(10s));
    auto other = start("other.bin", folder.path());
    EXPECT_EQ(ends.state("other.bin", test::scaled(10s)), DownloadState::completed)
        << "the other download waited for the stalled open";
    auto nowhere = start("nowhere.bin", folder.path() / "plain-file" / "under");
    const auto nowhereEnd = ends.ended("nowhere.bin", test::scaled(10s));
    ASSERT_TRUE(nowhereEnd) << "a failed folder waited for the stalled open";
    EXPECT_EQ(nowhereEnd->state, DownloadState::failed);
    EXPECT_EQ(nowhereEnd->errorMessage.value_or(""),
              L("Không tạo được thư mục: %@", std::string(std::strerror(ENOTDIR))));
    EXPECT_FALSE(ends.ended("slow-open.bin", 0ms).has_value());
    gate.open();
    EXPECT_EQ(ends.state("slow-open.bin", test::scaled(20s)), DownloadState::completed);
    EXPECT_EQ(test::sha256OfFile(folder.path() / "new-folder" / "slow-open.bin"),
              test::sha256Hex(body));
    slow->invalidate();
    other->invalidate();
    nowhere->invalidate();
}

// A server with a file behind a login and a file open to all, and the
// downloaders' tuning whose site-login look-up for the private file waits
// at `gate` until the test opens it.
struct SlowLoginSite {
    test::FaultServer server;
    std::string body;
    test::TempDir folder;
    SeamGate gate{"private.bin"};
    std::string login = KestoNet::basicAuthorization("alice", "s3cret");
    DownloaderTuning tuning = test::withoutLogins();

    explicit SlowLoginSite(uint32_t seed) : body(test::randomBytes(1'000'000, seed)) {
        server.addResource("/private.bin", body);
        server.addResource("/other.bin", body);
        server.setFaults("/private.bin", {.basicAuth = std::pair{"alice", "s3cret"}});
        tuning.siteLogin = [seam = gate.seam(),
                            login = login](const Url& url) -> std::optional<std::string> {
            const std::string name = url.lastPathComponent();
            seam(name);
            return name == "private.bin" ? std::optional(login) : std::nullopt;
        };
    }
};

// A site login the keyring is slow to give (held in the test seam) holds no
// other download on the same loop; once given, every request of its own
// download carries it.
TEST(TransferLoop, ASlowSiteLoginHoldsNoOtherDownload) {
    SlowLoginSite site(51);
    auto& [server, body, folder, gate, login, tuning] = site;
    RunEnds ends;
    ItemDownloaderFactory factory(tuning);
    auto limiter = std::make_shared<RateLimiter>();
    const auto start = [&](const std::string& name) {
        return ends.start(factory, server.url("/" + name), name, folder.path(), body.size(), 2,
                          limiter);
    };
    auto held = start("private.bin");
    ASSERT_TRUE(gate.reached(10s));
    auto other = start("other.bin");
    EXPECT_EQ(ends.state("other.bin", test::scaled(10s)), DownloadState::completed)
        << "the other download waited for the site login";
    EXPECT_FALSE(ends.ended("private.bin", 0ms).has_value());
    EXPECT_TRUE(server.requestsFor("/private.bin").empty()) << "asked before its login was known";
    gate.open();
    EXPECT_EQ(ends.state("private.bin", test::scaled(20s)), DownloadState::completed);
    EXPECT_EQ(test::sha256OfFile(folder.path() / "private.bin"), test::sha256Hex(body));
    const auto requests = server.requestsFor("/private.bin");
    EXPECT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Authorization"), login);
    }
    held->invalidate();
    other->invalidate();
}

// The same for a probe on the downloads' loop: while the keyring is slow to
// give the login of its site, a download beside it goes on, and the probe,
// once the login is given, asks with it.
TEST(TransferLoop, AProbeWaitingForItsSiteLoginHoldsNoDownload) {
    SlowLoginSite site(53);
    auto& [server, body, folder, gate, login, tuning] = site;
    RunEnds ends;
    EventLoop main;
    ItemDownloaderFactory factory(tuning);
    auto prober = factory.makeProber(main);
    std::optional<LinkProber::Outcome> probed;
    prober->probeRobust(*Url::parse(server.url("/private.bin")), {},
                        [&](LinkProber::Outcome outcome) { probed = std::move(outcome); });
    ASSERT_TRUE(gate.reached(10s));
    auto other =
        ends.start(factory, server.url("/other.bin"), "other.bin", folder.path(), body.size());
    EXPECT_EQ(ends.state("other.bin", test::scaled(10s)), DownloadState::completed)
        << "the download waited for the probe's site login";
    EXPECT_TRUE(server.requestsFor("/private.bin").empty()) << "asked before its login was known";
    gate.open();
    ASSERT_TRUE(main.runUntil([&] { return probed.has_value(); }, test::scaled(10s)));
    ASSERT_TRUE(probed->has_value()) << "the probe was refused";
    EXPECT_EQ((*probed)->result.totalBytes, static_cast<int64_t>(body.size()));
    const auto requests = server.requestsFor("/private.bin");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Authorization"), login);
    }
    other->invalidate();
}

// A download paused, or let go as the manager lets one go, while its site
// login is still being looked up stops at once; the answer, when it comes,
// starts no request for it and reaches nothing that is gone.
TEST(TransferLoop, ADownloadStoppedWhileItsLoginIsLookedUpSendsNoRequest) {
    test::FaultServer server;
    const std::string body = test::randomBytes(500'000, 52);
    struct Case {
        const char* name;
        bool letGo;
    };
    for (const Case c : {Case{"paused.bin", false}, Case{"let-go.bin", true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        server.addResource(path, body);
        test::TempDir folder;
        SeamGate gate(c.name);
        std::atomic<bool> answered{false};
        DownloaderTuning tuning = test::withoutLogins();
        tuning.siteLogin = [seam = gate.seam(),
                            &answered](const Url& url) -> std::optional<std::string> {
            seam(url.lastPathComponent());
            answered = true;
            return KestoNet::basicAuthorization("alice", "s3cret");
        };
        RunEnds ends;
        ItemDownloaderFactory factory(tuning);
        DownloadItem item(Uuid::make(), *Url::parse(server.url(path)), c.name, folder.path(), {});
        item.totalBytes = static_cast<int64_t>(body.size());
        item.acceptsRanges = true;
        auto downloader = factory.makeItemDownloader(item, 2, std::make_shared<RateLimiter>());
        const std::weak_ptr<ItemDownloader> watched = downloader;
        downloader->setOnUpdate(ends.recorder(c.name));
        downloader->start();
        ASSERT_TRUE(gate.reached(10s));
        if (c.letGo) {
            downloader->invalidate();
            downloader.reset();
            EXPECT_TRUE(test::waitUntil([&] { return watched.expired(); }, test::scaled(2s)))
                << "the download was held until its look-up ended";
        } else {
            downloader->pause();
            EXPECT_EQ(ends.state(c.name, test::scaled(2s)), DownloadState::paused)
                << "the pause waited for the look-up";
        }
        gate.open();
        EXPECT_TRUE(test::waitUntil([&] { return answered.load(); }, 10s));
        // The answer is on the download's queue a moment after the seam returns.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(server.requestsFor(path).empty()) << "a request went out for a stopped run";
        if (downloader) {
            downloader->invalidate();
        }
    }
}

}  // namespace kesto
