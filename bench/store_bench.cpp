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
#include "core/support/file_url.h"
#include "core/support/json_reader.h"
#include "support/realistic_items.h"
#include "support/temp_dir.h"

#ifdef KESTO_HAVE_SIMDJSON
#include <simdjson.h>
#endif

using namespace kesto;
using Clock = std::chrono::steady_clock;

namespace {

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

// CPU time of the calling thread alone.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Our pull reader over the whole list on one thread: the reader's own speed,
// without the store's split over threads.
size_t readOurs(std::string_view text, std::vector<DownloadItem>& out) {
    JsonReader reader(text);
    if (!reader.beginArray())
        return 0;
    while (reader.nextElement()) {
        auto item = DownloadItem::read(reader);
        if (!item)
            return 0;
        out.push_back(std::move(*item));
    }
    return reader.failed() ? 0 : out.size();
}

#ifdef KESTO_HAVE_SIMDJSON
// The same records through simdjson's On-Demand API with error codes (it
// never throws this way), on one thread, with the same conversions of each
// field. Nulls and unknown keys are not handled as the store does: this only
// weighs the reading itself.
size_t readSimdjson(const simdjson::padded_string& text, std::vector<DownloadItem>& out) {
    using namespace simdjson;
    ondemand::parser parser;
    ondemand::document doc;
    if (parser.iterate(text).get(doc))
        return 0;
    ondemand::array list;
    if (doc.get_array().get(list))
        return 0;
    for (auto element : list) {
        ondemand::object object;
        if (element.get_object().get(object))
            return 0;
        DownloadItem item;
        for (auto field : object) {
            std::string_view key;
            if (field.unescaped_key().get(key))
                return 0;
            ondemand::value value = field.value();
            std::string_view text;
            bool ok = true;
            if (key == "id") {
                auto id = value.get_string().get(text) ? std::nullopt : Uuid::parse(text);
                ok = id.has_value();
                if (ok)
                    item.id = *id;
            } else if (key == "url" || key == "sourcePage") {
                auto url = value.get_string().get(text) ? std::nullopt : Url::parse(text);
                ok = url.has_value();
                if (ok)
                    (key == "url" ? item.url : item.sourcePage.emplace()) = std::move(*url);
            } else if (key == "directory") {
                auto path = value.get_string().get(text) ? std::nullopt : pathFromFileUrl(text);
                ok = path.has_value();
                if (ok)
                    item.directory = std::move(*path);
            } else if (key == "fileName" || key == "errorMessage" || key == "etag" ||
                       key == "mime") {
                ok = !value.get_string().get(text);
                if (ok)
                    (key == "fileName"       ? item.fileName
                     : key == "errorMessage" ? item.errorMessage.emplace()
                     : key == "etag"         ? item.etag.emplace()
                                             : item.mime.emplace()) = text;
            } else if (key == "totalBytes" || key == "speedLimitKBps") {
                int64_t number = 0;
                ok = !value.get_int64().get(number);
                if (ok)
                    (key == "totalBytes" ? item.totalBytes : item.speedLimitKBps) = number;
            } else if (key == "acceptsRanges" || key == "networkFailure") {
                bool flag = false;
                ok = !value.get_bool().get(flag);
                if (ok)
                    (key == "acceptsRanges" ? item.acceptsRanges : item.networkFailure) = flag;
            } else if (key == "createdAt" || key == "completedAt") {
                double seconds = 0;
                ok = !value.get_double().get(seconds);
                if (ok)
                    (key == "createdAt" ? item.createdAt : item.completedAt.emplace()) =
                        Date{seconds};
            } else if (key == "state") {
                auto state =
                    value.get_string().get(text) ? std::nullopt : DownloadState::fromRaw(text);
                ok = state.has_value();
                if (ok)
                    item.state = *state;
            } else if (key == "category") {
                auto category =
                    value.get_string().get(text) ? std::nullopt : FileCategory::fromRaw(text);
                ok = category.has_value();
                if (ok)
                    item.category = *category;
            } else if (key == "headers") {
                ondemand::object headers;
                ok = !value.get_object().get(headers);
                for (auto header : headers) {
                    std::string_view name, content;
                    if (!ok || header.unescaped_key().get(name) ||
                        header.value().get_string().get(content)) {
                        ok = false;
                        break;
                    }
                    item.headers.insert_or_assign(std::string(name), std::string(content));
                }
            } else if (key == "segments") {
                ondemand::array segments;
                ok = !value.get_array().get(segments);
                for (auto entry : segments) {
                    ondemand::object segment;
                    Segment read{};
                    if (!ok || entry.get_object().get(segment) ||
                        segment["start"].get_int64().get(read.start) ||
                        segment["end"].get_int64().get(read.end) ||
                        segment["received"].get_int64().get(read.received)) {
                        ok = false;
                        break;
                    }
                    item.segments.push_back(read);
                }
            }
            if (!ok)
                return 0;
        }
        out.push_back(std::move(item));
    }
    return out.size();
}
#endif

// Both readers on the same text, one thread each, best of a few rounds.
void compareReaders(const std::string& text, size_t count, int rounds) {
    std::vector<double> ours;
    for (int r = 0; r < rounds; ++r) {
        std::vector<DownloadItem> items;
        items.reserve(count);
        const double cpu = threadCpuMs();
        if (readOurs(text, items) != count) {
            std::fprintf(stderr, "our reader lost items\n");
            std::exit(1);
        }
        ours.push_back(threadCpuMs() - cpu);
    }
    std::printf("%7zu items, one thread: json_reader %7.1f ms", count, median(ours));
#ifdef KESTO_HAVE_SIMDJSON
    const simdjson::padded_string padded(text);
    std::vector<double> simd;
    for (int r = 0; r < rounds; ++r) {
        std::vector<DownloadItem> items;
        items.reserve(count);
        const double cpu = threadCpuMs();
        if (readSimdjson(padded, items) != count) {
            std::fprintf(stderr, "simdjson lost items\n");
            std::exit(1);
        }
        simd.push_back(threadCpuMs() - cpu);
        std::vector<DownloadItem> check;
        readOurs(text, check);
        if (items != check) {
            std::fprintf(stderr, "simdjson read other items\n");
            std::exit(1);
        }
    }
    std::printf(", simdjson On-Demand %7.1f ms (%.2f of ours)", median(simd),
                median(simd) / median(ours));
#endif
    std::printf("  [cpu, median of %d]\n", rounds);
}

void run(size_t count, int rounds) {
    test::TempDir dir;
    const auto items = test::realisticItems(count);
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
    compareReaders(ItemStore::encode(items), count, rounds);
}

}  // namespace

int main() {
    run(10'000, 9);
    run(100'000, 3);
    return 0;
}
