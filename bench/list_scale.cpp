// How the download manager's cost grows with its list, driven as the
// application drives it. One measurement per run, printed as "name value";
// bench/list_scale.sh runs them all against a loopback nginx and aria2c.
//
//   list_scale add BASE_URL DIR PRELOAD COUNT   COUNT links BASE_URL/f00001.bin…
//                                               with PRELOAD finished items listed
//   list_scale batch LIST DIR                   every link of LIST (one a line)
//   list_scale pause BASE_URL DIR               pauseAll + resumeAll, 100,000 items
//   list_scale idle DIR SECONDS [COUNT]         CPU of a manager holding 100,000 items
//   list_scale save DIR                         the main thread's share of a save
//   list_scale load DIR                         starting with 100,000 items listed
//
// Downloads run 3 at a time with 8 connections allowed (the defaults).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/download_manager.h"
#include "core/engine/item_downloader.h"
#include "core/model/item_store.h"
#include "core/model/usage_counter.h"
#include "core/support/event_loop.h"
#include "core/support/manual_loop.h"
#include "core/support/user_defaults.h"
#include "support/live_engine.h"
#include "support/realistic_items.h"

using namespace kesto;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kLongList = 100'000;

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: list_scale add BASE_URL DIR PRELOAD COUNT | batch LIST DIR |\n"
                 "       pause BASE_URL DIR | idle DIR SECONDS | save DIR | load DIR\n");
    std::exit(2);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string numbered(const std::string& base, size_t n) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05zu.bin", n);
    return base + "/" + name;
}

// Finished items as a heavy user keeps them: every one completed.
std::vector<DownloadItem> finishedItems(size_t count, const fs::path& folder) {
    std::vector<DownloadItem> items = test::realisticItems(count, folder);
    for (DownloadItem& item : items) {
        item.state = DownloadState::completed;
        item.completedAt = Date{item.createdAt.sinceReference + 60};
    }
    return items;
}

// A manager with its own defaults and list in DIR/.state, the list written
// there beforehand.
struct Setup {
    explicit Setup(const fs::path& dir, const std::vector<DownloadItem>& stored)
        : state(prepare(dir)),
          defaults(state / "defaults.json"),
          counter(defaults, true),
          store(state / "items.json") {
        if (!stored.empty()) {
            store.save(stored);
            store.flush();
        }
        settings.downloadFolder = dir;
    }

    static fs::path prepare(const fs::path& dir) {
        fs::create_directories(dir / ".state");
        return dir / ".state";
    }

    std::unique_ptr<DownloadManager> start(Executor& loop) {
        return std::make_unique<DownloadManager>(loop, store, settings, false,
                                                 test::liveServices(defaults, counter));
    }

    fs::path state;
    UserDefaults defaults;
    UsageCounter counter;
    ItemStore store;
    KestoSettings settings;
};

// Adds every link at once, as a pasted batch is added, and runs the loop
// until each has finished. The wall time from the first add; exits on any
// failure, since a fast wrong result is no result.
double addAll(EventLoop& loop, DownloadManager& manager, const std::vector<std::string>& links,
              const fs::path& dir) {
    size_t finished = 0;
    size_t failed = 0;
    manager.setOnFinished([&](const DownloadItem& item) {
        ++finished;
        if (item.state != DownloadState::completed) {
            ++failed;
            std::fprintf(stderr, "failed: %s %s\n", item.url.string().c_str(),
                         item.errorMessage.value_or("").c_str());
        }
    });
    // What a window on top would redraw for: each notification of the list.
    size_t notifications = 0;
    const size_t observer = manager.addObserver([&](DownloadManager::Field field) {
        notifications += field == DownloadManager::Field::items ? 1 : 0;
    });
    const auto start = Clock::now();
    const double cpu = threadCpuSeconds();
    const double processCpu = cpuSeconds();
    for (const std::string& link : links) {
        const auto url = Url::parse(link);
        if (!url) {
            std::fprintf(stderr, "not a link: %s\n", link.c_str());
            std::exit(1);
        }
        manager.add({.url = *url, .directory = dir}, [&](AddResult result) {
            if (result.kind != AddResult::Kind::added) {
                std::fprintf(stderr, "not added: %s\n", result.message.c_str());
                std::exit(1);
            }
        });
    }
    loop.runUntil([&] { return finished >= links.size(); }, std::chrono::minutes(10));
    const double wall = secondsSince(start);
    manager.removeObserver(observer);
    std::printf("main_thread_cpu_s %.3f\nprocess_cpu_s %.3f\nitems_notifications %zu\n",
                threadCpuSeconds() - cpu, cpuSeconds() - processCpu, notifications);
    if (finished < links.size() || failed > 0) {
        std::fprintf(stderr, "%zu of %zu finished, %zu failed\n", finished, links.size(), failed);
        std::exit(1);
    }
    return wall;
}

int runAdd(const std::string& base, const fs::path& dir, size_t preload, size_t count) {
    Setup setup(dir, finishedItems(preload, dir / "earlier"));
    EventLoop loop;
    auto manager = setup.start(loop);
    if (manager->items().size() != preload) {
        std::fprintf(stderr, "preloaded list did not load\n");
        return 1;
    }
    // Start-up is over (the backup copy of the list written) before the
    // user's links come in.
    setup.store.flush();
    std::vector<std::string> links;
    for (size_t n = 1; n <= count; ++n) {
        links.push_back(numbered(base, n));
    }
    std::printf("add_s %.3f\n", addAll(loop, *manager, links, dir / "out"));
    manager->flush();
    return 0;
}

int runBatch(const fs::path& list, const fs::path& dir) {
    std::vector<std::string> links;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            links.push_back(line);
        }
    }
    Setup setup(dir, {});
    EventLoop loop;
    auto manager = setup.start(loop);
    std::printf("batch_s %.3f\n", addAll(loop, *manager, links, dir));
    manager->flush();
    return 0;
}

int runPause(const std::string& base, const fs::path& dir) {
    // 100,000 items of which 1,000 wait: half queued, half paused, on a
    // throttled file so that the three that run never finish meanwhile.
    std::vector<DownloadItem> items = finishedItems(kLongList, dir / "earlier");
    for (size_t k = 0; k < 1000; ++k) {
        DownloadItem& item = items[k * (kLongList / 1000)];
        item.url = *Url::parse(base + "/slow/big.bin?" + std::to_string(k));
        item.fileName = "big " + std::to_string(k) + ".bin";
        item.directory = dir / "out";
        item.segments.clear();
        item.totalBytes.reset();
        item.completedAt.reset();
        item.state = k % 2 == 0 ? DownloadState::queued : DownloadState::paused;
    }
    fs::create_directories(dir / "out");
    Setup setup(dir, items);
    EventLoop loop;
    auto manager = setup.start(loop);
    std::vector<double> rounds;
    for (int r = 0; r < 7; ++r) {
        loop.runFor(std::chrono::milliseconds(200));
        const auto start = Clock::now();
        manager->pauseAll(true);
        manager->resumeAll(true);
        rounds.push_back(secondsSince(start) * 1e3);
    }
    std::printf("pause_resume_ms %.2f\n", median(rounds));
    manager->pauseAll(false);
    loop.runFor(std::chrono::milliseconds(200));
    return 0;
}

// CPU ticks of each thread of this process, by thread name and id.
std::map<std::string, long> threadTicks() {
    std::map<std::string, long> ticks;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) {
                utime = std::atol(field.c_str());
            } else if (i == 15) {
                stime = std::atol(field.c_str());
            }
        }
        ticks[name + "/" + task.path().filename().string()] = utime + stime;
    }
    return ticks;
}

int runIdle(const fs::path& dir, double seconds, size_t count) {
    Setup setup(dir, finishedItems(count, dir / "earlier"));
    EventLoop loop;
    auto manager = setup.start(loop);
    // Let start-up work (the backup copy) finish first.
    loop.runFor(std::chrono::seconds(1));
    setup.store.flush();
    const double cpu = cpuSeconds();
    const double mainCpu = threadCpuSeconds();
    timespec processBefore{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &processBefore);
    struct rusage usageBefore {};
    getrusage(RUSAGE_SELF, &usageBefore);
    const auto before = threadTicks();
    const auto start = Clock::now();
    loop.runFor(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
    const double used = cpuSeconds() - cpu;
    const double mainUsed = threadCpuSeconds() - mainCpu;
    timespec processAfter{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &processAfter);
    const double processUsed =
        static_cast<double>(processAfter.tv_sec - processBefore.tv_sec) +
        static_cast<double>(processAfter.tv_nsec - processBefore.tv_nsec) / 1e9;
    std::printf("idle_main_thread_cpu_ms %.3f\nidle_process_clock_ms %.3f\n", mainUsed * 1e3,
                processUsed * 1e3);
    struct rusage usageAfter {};
    getrusage(RUSAGE_SELF, &usageAfter);
    std::printf("idle_minor_faults %ld\nidle_context_switches %ld\n",
                usageAfter.ru_minflt - usageBefore.ru_minflt,
                (usageAfter.ru_nvcsw + usageAfter.ru_nivcsw) -
                    (usageBefore.ru_nvcsw + usageBefore.ru_nivcsw));
    // Which threads used it, in clock ticks.
    for (const auto& [thread, ticks] : threadTicks()) {
        const auto old = before.find(thread);
        const long spent = ticks - (old == before.end() ? 0 : old->second);
        if (spent > 0) {
            std::printf("idle_thread %s %ld\n", thread.c_str(), spent);
        }
    }
    std::printf("idle_cpu_percent %.3f\n", used / secondsSince(start) * 100);
    {
        // The tick's own work, apart from waiting and waking: the same
        // manager's tick run back to back on a manual clock.
        ManualLoop manual;
        auto again = setup.start(manual);
        setup.store.flush();
        const double tickCpu = threadCpuSeconds();
        manual.advance(std::chrono::seconds(100));
        std::printf("idle_tick_cpu_us %.1f\n", (threadCpuSeconds() - tickCpu) / 100 * 1e6);
    }
    return 0;
}

int runSave(const fs::path& dir) {
    Setup setup(dir, finishedItems(kLongList, dir / "earlier"));
    ManualLoop loop;
    auto manager = setup.start(loop);
    setup.store.flush();
    // Each round changes one item, as a report or a rename would, and lets
    // the tick save: what the tick costs the main thread is its share.
    // Long lists are saved with room between the writes; each round waits
    // until a save may start, and checks that one did.
    std::vector<double> rounds;
    for (int r = 0; r < 11; ++r) {
        for (int wait = 0; wait < 3000 && setup.store.saveWouldCrowd(); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto written = fs::last_write_time(setup.store.fileURL());
        const Uuid id = manager->items()[static_cast<size_t>(r) * 4099 % kLongList].id;
        manager->setSpeedLimit(id, 100 + r);
        const auto start = Clock::now();
        loop.advance(std::chrono::seconds(1));
        rounds.push_back(secondsSince(start) * 1e3);
        setup.store.flush();
        if (fs::last_write_time(setup.store.fileURL()) == written) {
            std::fprintf(stderr, "the tick did not save\n");
            return 1;
        }
    }
    std::printf("save_main_ms %.2f\n", median(rounds));
    return 0;
}

int runLoad(const fs::path& dir) {
    // The list is written by another process, as an earlier run of the
    // application wrote it: this one starts on fresh memory, as the
    // application does, not on the heap left by making the list.
    const pid_t writer = fork();
    if (writer < 0) {
        std::perror("fork");
        return 1;
    }
    if (writer == 0) {
        Setup setup(dir, finishedItems(kLongList, dir / "earlier"));
        setup.store.flush();
        std::_Exit(0);
    }
    int status = 0;
    if (waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the list was not written\n");
        return 1;
    }
    Setup setup(dir, {});
    EventLoop loop;
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    auto manager = setup.start(loop);
    const double wall = secondsSince(start);
    std::printf("load_cpu_s %.3f\n", cpuSeconds() - cpu);
    if (manager->items().size() != kLongList) {
        std::fprintf(stderr, "the list did not load\n");
        return 1;
    }
    std::printf("load_s %.3f\n", wall);
    setup.store.flush();
    manager.reset();
    // The store's share, reading and decoding the file alone, measured
    // second, on memory the first load gave back.
    {
        ItemStore alone(setup.store.fileURL());
        const auto again = Clock::now();
        const size_t read = alone.load().size();
        std::printf("load_store_s %.3f\n", secondsSince(again));
        if (read != kLongList) {
            std::fprintf(stderr, "the list did not load\n");
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        usage();
    }
    const std::string what = argv[1];
    if (what == "add" && argc == 6) {
        return runAdd(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10),
                      std::strtoull(argv[5], nullptr, 10));
    }
    if (what == "batch" && argc == 4) {
        return runBatch(argv[2], argv[3]);
    }
    if (what == "pause" && argc == 4) {
        return runPause(argv[2], argv[3]);
    }
    if (what == "idle" && (argc == 4 || argc == 5)) {
        return runIdle(argv[2], std::atof(argv[3]),
                       argc == 5 ? std::strtoull(argv[4], nullptr, 10) : kLongList);
    }
    if (what == "save" && argc == 3) {
        return runSave(argv[2]);
    }
    if (what == "load" && argc == 3) {
        return runLoad(argv[2]);
    }
    usage();
}
