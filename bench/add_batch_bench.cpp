// Adding a pasted batch of links as the application adds it (LinkBatch over
// the real download manager, prober and downloaders, on real time), against
// the tests' loopback server:
//   - COUNT links to a closed loopback port, until every one has failed;
//   - COUNT good 16 KiB files, until every one has been added (queued);
// and, beside each, a few links added one after the other as before, for the
// cost of a link in turn.
//
//   add_batch_bench [COUNT]            (default 1000)
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/download_manager.h"
#include "core/engine/item_downloader.h"
#include "core/engine/link_batch.h"
#include "core/model/item_store.h"
#include "core/model/usage_counter.h"
#include "core/support/event_loop.h"
#include "core/support/user_defaults.h"
#include "support/child_process.h"
#include "support/fault_server.h"
#include "support/live_engine.h"
#include "support/temp_dir.h"

using namespace kesto;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The main thread's loop for the whole run: downloaders that were let go
// still post their last report to it after their manager has gone, as the
// application's executor outlives its manager.
EventLoop& mainLoop() {
    static EventLoop* loop = new EventLoop;
    return *loop;
}

// A manager with its own folder, defaults and list, real prober and
// downloaders, three downloads at a time (the default).
struct Setup {
    test::TempDir dir;
    EventLoop& loop = mainLoop();
    UserDefaults defaults{dir.path() / "defaults.json"};
    UsageCounter usage{defaults, false};
    ItemStore store{dir.path() / "items.json"};
    std::unique_ptr<DownloadManager> manager;

    Setup()
        : manager(std::make_unique<DownloadManager>(loop, store, test::liveSettings(dir.path()),
                                                    false, test::liveServices(defaults, usage))) {}

    ~Setup() {
        // Downloads still running stop, and their last reports come in,
        // before the next measurement starts.
        manager->pauseAll(false);
        loop.runFor(std::chrono::milliseconds(300));
        manager.reset();
        loop.runFor(std::chrono::milliseconds(100));
    }
};

struct Outcome {
    double seconds = 0;
    size_t added = 0;
    size_t failed = 0;
    size_t duplicates = 0;
};

Outcome addBatch(const std::vector<std::string>& links) {
    Setup setup;
    std::vector<AddRequest> batch;
    for (const std::string& link : links) {
        batch.emplace_back(*Url::parse(link));
    }
    Outcome outcome;
    bool done = false;
    const auto start = Clock::now();
    LinkBatch::run(
        setup.loop, *setup.manager, std::move(batch),
        [&](size_t, const AddResult& result) {
            switch (result.kind) {
                case AddResult::Kind::added:
                    ++outcome.added;
                    break;
                case AddResult::Kind::failed:
                    ++outcome.failed;
                    break;
                case AddResult::Kind::duplicate:
                    ++outcome.duplicates;
                    break;
            }
        },
        [&] { done = true; });
    setup.loop.runUntil([&] { return done; }, std::chrono::minutes(10));
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
}

// The way links were added before: each after the one before had its answer.
double oneByOne(const std::vector<std::string>& links) {
    size_t answered = 0;
    std::function<void()> step;  // outlives the setup, whose loop may still call it
    Setup setup;
    step = [&] {
        if (answered < links.size()) {
            setup.manager->add({.url = *Url::parse(links[answered])}, [&](AddResult) {
                ++answered;
                step();
            });
        }
    };
    const auto start = Clock::now();
    step();
    setup.loop.runUntil([&] { return answered == links.size(); }, std::chrono::minutes(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return seconds / static_cast<double>(links.size());
}

void report(const char* what, double value, double target, const char* unit) {
    std::fflush(stdout);
    std::printf("  %-58s %8.2f %s   (target <= %g %s)%s\n", what, value, unit, target, unit,
                value <= target ? "" : "   OVER");
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;

    test::FaultServer server;
    // A port that was free a moment ago, with nothing listening: refused.
    const int closedPort = test::freeLoopbackPort();
    std::vector<std::string> dead;
    for (size_t n = 0; n < count; ++n) {
        dead.push_back("http://127.0.0.1:" + std::to_string(closedPort) + "/dead" +
                       std::to_string(n) + ".bin");
    }
    const std::string body(16 * 1024, 'k');
    std::vector<std::string> good;
    for (size_t n = 0; n < count; ++n) {
        const std::string path = "/f" + std::to_string(n) + ".bin";
        server.addResource(path, body);
        good.push_back(server.url(path));
    }

    std::printf("Adding %zu links, %zu probed at once\n", count, LinkBatch::maxProbing);
    const Outcome deadBatch = addBatch(dead);
    if (deadBatch.failed != count) {
        std::fprintf(stderr, "closed port: %zu of %zu failed\n", deadBatch.failed, count);
        return 1;
    }
    report("links to a closed port, all failed", deadBatch.seconds, 5, "s");
    const Outcome goodBatch = addBatch(good);
    if (goodBatch.added != count) {
        std::fprintf(stderr, "good links: %zu of %zu added\n", goodBatch.added, count);
        return 1;
    }
    report("good 16 KiB links, all added", goodBatch.seconds, 2, "s");

    // One by one, on a few links: what each cost before.
    const std::vector<std::string> fewDead(dead.begin(), dead.begin() + std::min<size_t>(5, count));
    const std::vector<std::string> fewGood(good.begin(),
                                           good.begin() + std::min<size_t>(50, count));
    const double deadEach = oneByOne(fewDead);
    const double goodEach = oneByOne(fewGood);
    std::printf(
        "  one by one, as before: %.3f s per closed-port link (%zu links: %.0f s), "
        "%.4f s per good link (%zu links: %.1f s)\n",
        deadEach, count, deadEach * static_cast<double>(count), goodEach, count,
        goodEach * static_cast<double>(count));
    return 0;
}
