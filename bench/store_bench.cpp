// Saves and loads item lists of realistic shape and prints the median times.
// The manager saves the whole list at most once a second, so these figures
// decide whether long lists stay smooth.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/model/item_store.h"
#include "core/support/atomic_file.h"
#include "support/temp_dir.h"

using namespace kesto;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<DownloadItem> makeItems(size_t count) {
    std::vector<DownloadItem> items;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        DownloadItem item(
            Uuid::make(),
            *Url::parse("https://cdn" + std::to_string(i % 7) +
                        ".example.com/releases/2024/build-" + n + "/Bản phát hành " + n +
                        ".zip?token=9f8e7d6c5b4a39281706&expires=1735689600"),
            "Bản phát hành " + n + ".zip", "/home/người dùng/Tải về/Tệp nén",
            {{"Cookie", "session=abcdef0123456789abcdef0123456789; theme=dark; lang=vi"},
             {"Referer", "https://example.com/downloads/page-" + n},
             {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0"}},
            *Url::parse("https://example.com/downloads/page-" + n + "?ref=list"));
        const int64_t total = 800'000'000 + static_cast<int64_t>(i) * 1024;
        item.totalBytes = total;
        item.acceptsRanges = true;
        const int64_t piece = total / 8;
        for (int64_t s = 0; s < 8; ++s) {
            const int64_t start = s * piece;
            const int64_t end = s == 7 ? total - 1 : start + piece - 1;
            item.segments.push_back({start, end, (end - start + 1) / (s + 2)});
        }
        item.state = i % 3 == 0 ? DownloadState::completed : DownloadState::paused;
        if (i % 3 == 0)
            item.completedAt = Date{item.createdAt.sinceReference + 123.456};
        if (i % 5 == 0)
            item.errorMessage = "Máy chủ trả lỗi HTTP 503.";
        item.etag = "\"5f2b-" + n + "-64a1c3e2\"";
        item.mime = "application/zip";
        items.push_back(std::move(item));
    }
    return items;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU time of the whole process (all threads), to tell work from waiting on
// a busy machine.
double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void run(size_t count, int rounds) {
    test::TempDir dir;
    const auto items = makeItems(count);
    ItemStore store(dir.path() / "items.json");

    // save: from the caller's value copy of the list until the file is on
    // disk; of that, "caller" is what the main thread pays (copy + save()).
    // load: load() returning the list; its backup copy is written afterwards
    // on the writer thread ("backup").
    std::vector<double> save, caller, encode, write, load, backup, saveCpu, loadCpu;
    for (int r = 0; r < rounds; ++r) {
        double cpu = cpuMs();
        auto start = Clock::now();
        std::vector<DownloadItem> copy = items;
        store.save(std::move(copy));
        caller.push_back(msSince(start));
        store.flush();
        save.push_back(msSince(start));
        saveCpu.push_back(cpuMs() - cpu);

        start = Clock::now();
        const std::string text = ItemStore::encode(items);
        encode.push_back(msSince(start));

        // The disk's share: the same bytes written the same way on their own.
        start = Clock::now();
        (void)writeFileAtomically(dir.path() / "write-only.json", text, 0600);
        write.push_back(msSince(start));

        cpu = cpuMs();
        start = Clock::now();
        auto loaded = store.load();
        load.push_back(msSince(start));
        loadCpu.push_back(cpuMs() - cpu);
        start = Clock::now();
        store.flush();
        backup.push_back(msSince(start));
        if (loaded != items) {
            std::fprintf(stderr, "the list read back differs from the one saved\n");
            std::exit(1);
        }
    }
    const auto bytes = std::filesystem::file_size(store.fileURL());
    std::printf(
        "%7zu items, %6.1f MB: save %7.1f ms (caller %6.1f, encode %6.1f, write %6.1f, "
        "cpu %6.1f), load %7.1f ms (cpu %6.1f; backup after %6.1f)  [median of %d]\n",
        count, static_cast<double>(bytes) / 1e6, median(save), median(caller), median(encode),
        median(write), median(saveCpu), median(load), median(loadCpu), median(backup), rounds);
}

}  // namespace

int main() {
    run(10'000, 9);
    run(100'000, 3);
    return 0;
}
