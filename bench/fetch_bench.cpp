// Downloads one URL with Kesto's engine and prints the outcome and timings.
//
//   fetch_bench URL --dir FOLDER [--connections N] [--limit-kbps K] [--size BYTES]
//               [--name FILE] [--window SECONDS]
//
// --size gives the size a probe would have found (the server must honour
// ranges); without it the file is fetched as one plain stream. --window
// prints the speed measured from that many seconds after the start to the
// end, leaving out the bucket's first second of credit.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/item_downloader.h"
#include "core/engine/rate_limiter.h"

using namespace kesto;

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: fetch_bench URL --dir FOLDER [--connections N] [--limit-kbps K] "
                 "[--size BYTES] [--name FILE] [--window SECONDS]\n");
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
    std::string url = argv[1];
    std::string dir;
    std::string name = "fetched.bin";
    int connections = 8;
    long long limitKBps = 0;
    long long size = -1;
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
        } else if (flag == "--size") {
            size = std::atoll(value);
        } else if (flag == "--name") {
            name = value;
        } else if (flag == "--window") {
            window = std::atof(value);
        } else {
            usage();
        }
    }
    const auto parsed = Url::parse(url);
    if (!parsed || dir.empty()) {
        usage();
    }
    DownloadItem item(Uuid::make(), *parsed, name, dir, {});
    if (size >= 0) {
        item.totalBytes = size;
        item.acceptsRanges = true;
    }
    item.state = DownloadState::downloading;

    auto limiter = std::make_shared<RateLimiter>();
    limiter->setRate(static_cast<double>(limitKBps) * 1024.0);

    std::mutex mutex;
    std::condition_variable ended;
    std::optional<DownloadItem> last;
    const auto start = std::chrono::steady_clock::now();
    // (time, bytes) of every report, for the windowed speed.
    std::vector<std::pair<double, int64_t>> samples;
    int64_t bytes = 0;

    auto downloader = ItemDownloader::create(item, connections, limiter);
    downloader->setOnUpdate([&](const DownloadItem& reported, int64_t delta) {
        std::lock_guard lock(mutex);
        bytes += delta;
        samples.emplace_back(seconds(std::chrono::steady_clock::now() - start), bytes);
        last = reported;
        if (!reported.state.isActive()) {
            ended.notify_all();
        }
    });
    downloader->start();
    {
        std::unique_lock lock(mutex);
        // A benchmark that hangs is a result too: give up after an hour.
        ended.wait_for(lock, std::chrono::hours(1),
                       [&] { return last && !last->state.isActive(); });
    }
    const double wall = seconds(std::chrono::steady_clock::now() - start);
    downloader->invalidate();

    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    std::lock_guard lock(mutex);
    const bool completed = last && last->state == DownloadState::completed;
    std::printf("outcome %s\n", completed ? "completed" : "failed");
    if (last && last->errorMessage) {
        std::printf("message %s\n", last->errorMessage->c_str());
    }
    std::printf("bytes %lld\n", static_cast<long long>(bytes));
    std::printf("wall_s %.3f\n", wall);
    std::printf("cpu_s %.3f\n", cpu);
    std::printf("peak_rss_kb %ld\n", usage.ru_maxrss);
    std::printf("speed_MBps %.2f\n", wall > 0 ? static_cast<double>(bytes) / wall / 1e6 : 0.0);
    if (window > 0) {
        // From the first report at or after the window start to the last one.
        for (const auto& [t, b] : samples) {
            if (t >= window && samples.back().first > t) {
                const double rate =
                    static_cast<double>(samples.back().second - b) / (samples.back().first - t);
                std::printf("window_rate_Bps %.0f over %.1f s\n", rate, samples.back().first - t);
                break;
            }
        }
    }
    return completed ? 0 : 1;
}
