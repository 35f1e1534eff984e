// Downloads one URL through the download manager, as the application does
// (probe, schedule, item downloader), and prints the outcome and timings.
//
//   fetch_bench URL --dir FOLDER [--connections N] [--limit-kbps K] [--name FILE]
//               [--window SECONDS]
//
// --window prints the speed measured from that many seconds after the start
// to the end, leaving out the bucket's first second of credit.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/download_manager.h"
#include "core/engine/item_downloader.h"
#include "core/model/item_store.h"
#include "core/model/usage_counter.h"
#include "core/support/event_loop.h"
#include "core/support/user_defaults.h"
#include "support/live_engine.h"

using namespace kesto;

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: fetch_bench URL --dir FOLDER [--connections N] [--limit-kbps K] "
                 "[--name FILE] [--window SECONDS]\n");
    std::exit(2);
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
    }
    const std::string link = argv[1];
    std::filesystem::path dir;
    std::optional<std::string> name;
    int connections = 8;
    long long limitKBps = 0;
    double window = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--dir") {
            dir = value;
        } else if (flag == "--connections") {
            connections = std::atoi(value);
        } else if (flag == "--limit-kbps") {
            limitKBps = std::atoll(value);
        } else if (flag == "--name") {
            name = value;
        } else if (flag == "--window") {
            window = std::atof(value);
        } else {
            usage();
        }
    }
    const auto url = Url::parse(link);
    if (!url || dir.empty()) {
        usage();
    }
    std::filesystem::create_directories(dir);
    // The manager's own files live beside the download, never in the user's data.
    const std::filesystem::path state = dir / ".fetch_bench";
    std::filesystem::create_directories(state);

    EventLoop loop;
    UserDefaults defaults(state / "defaults.json");
    UsageCounter counter(defaults, true);
    ItemStore store(state / "items.json");
    KestoSettings settings;
    settings.downloadFolder = dir;
    settings.connectionsPerFile = connections;
    settings.speedLimitKBps = limitKBps;
    settings.maxConcurrent = 1;
    DownloadManager manager(loop, store, settings, false, test::liveServices(defaults, counter));

    const auto start = std::chrono::steady_clock::now();
    std::optional<DownloadItem> finished;
    std::optional<std::string> addFailure;
    std::optional<Uuid> id;
    // (time, bytes) of the item whenever the list changes, for the windowed speed.
    std::vector<std::pair<double, int64_t>> samples;
    manager.setOnFinished([&](const DownloadItem& item) {
        finished = item;
        loop.stop();
    });
    manager.addObserver([&](DownloadManager::Field field) {
        if (field != DownloadManager::Field::items || !id) {
            return;
        }
        for (const auto& item : manager.items()) {
            if (item.id == *id) {
                samples.emplace_back(seconds(std::chrono::steady_clock::now() - start),
                                     item.downloadedBytes());
            }
        }
    });
    manager.add({.url = *url, .fileName = name, .directory = dir, .force = true},
                [&](AddResult result) {
                    if (result.kind != AddResult::Kind::added) {
                        addFailure = result.message;
                        loop.stop();
                        return;
                    }
                    id = result.id;
                });
    // A benchmark that hangs is a result too: give up after an hour.
    loop.runFor(std::chrono::hours(1));
    const double wall = seconds(std::chrono::steady_clock::now() - start);
    manager.flush();

    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    const bool completed = finished && finished->state == DownloadState::completed;
    std::printf("outcome %s\n", completed ? "completed" : "failed");
    if (addFailure) {
        std::printf("message %s\n", addFailure->c_str());
    } else if (finished && finished->errorMessage) {
        std::printf("message %s\n", finished->errorMessage->c_str());
    }
    const int64_t bytes = finished ? finished->downloadedBytes() : 0;
    if (finished) {
        std::printf("file %s\n", finished->destinationURL().c_str());
    }
    std::printf("bytes %lld\n", static_cast<long long>(bytes));
    std::printf("wall_s %.3f\n", wall);
    std::printf("cpu_s %.3f\n", cpu);
    std::printf("peak_rss_kb %ld\n", usage.ru_maxrss);
    std::printf("speed_MBps %.2f\n", wall > 0 ? static_cast<double>(bytes) / wall / 1e6 : 0.0);
    if (window > 0 && completed && !samples.empty()) {
        // From the first sample at or after the window start to the end.
        for (const auto& [t, b] : samples) {
            if (t >= window && wall > t) {
                const double rate = static_cast<double>(bytes - b) / (wall - t);
                std::printf("window_rate_Bps %.0f over %.1f s\n", rate, wall - t);
                break;
            }
        }
    }
    return completed ? 0 : 1;
}
