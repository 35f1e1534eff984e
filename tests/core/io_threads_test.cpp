// The end of a download's thread: no thread of a download outlives main,
// however the last reference to a downloader was dropped, and none is held
// by a name lookup that does not answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/item_downloader.h"
#include "core/engine/rate_limiter.h"
#include "support/child_process.h"
#include "support/fault_server.h"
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
// over (slowly, here) on its own thread, so that its own thread drops its
// last reference; then the engine goes and the process exits.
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
        // the downloader's thread holds it while this thread lets it go.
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
    DownloaderTuning tuning;
    tuning.siteLogin = [](const Url&) { return std::optional<std::string>(); };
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

TEST(IoThreads, NoThreadOfADownloadOutlivesMain) {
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

TEST(IoThreads, ALookupThatNeverAnswersHoldsNeitherPauseNorTheEnd) {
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

}  // namespace kesto
