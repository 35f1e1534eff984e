#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engine/conditions_monitor.h"
#include "core/engine/downloader.h"
#include "core/engine/link_prober.h"
#include "core/engine/prober.h"
#include "core/support/executor.h"

// Stand-ins for the engine's moving parts, driven by the test: downloaders
// that report only when told, probes that wait for an answer, conditions that
// change on demand.
namespace kesto::test {

// A downloader that does nothing by itself: the test makes it report.
class ScriptedDownloader : public Downloader {
  public:
    explicit ScriptedDownloader(DownloadItem item, int connections)
        : item(std::move(item)), connections(connections) {}

    void setOnUpdate(UpdateCallback callback) override { m_onUpdate = std::move(callback); }
    void setOnFinishing(FinishingCallback callback) override { onFinishing = std::move(callback); }
    void start() override { ++starts; }
    void pause() override { ++pauses; }
    void invalidate() override { ++invalidations; }
    void setOwnLimit(std::optional<int64_t> kbps) override { limits.push_back(kbps); }
    void shareSlot() override { sharesSlot = true; }
    void proceed() override { ++proceeds; }

    // A report as the downloader's thread would send it, of its working copy.
    void report(const DownloadItem& reported, int64_t delta = 0,
                RunReport::Wait wait = RunReport::Wait::none) {
        RunReport made = RunReport::of(reported, delta);
        made.wait = wait;
        m_onUpdate(made);
    }
    // The last report of a run told to pause, with nothing new written.
    void reportPaused() {
        DownloadItem copy = item;
        copy.state = DownloadState::paused;
        report(copy);
    }
    // The item in a given state with `received` bytes in one segment.
    DownloadItem with(DownloadState state, int64_t received = 0) const {
        DownloadItem copy = item;
        copy.state = state;
        copy.totalBytes = 1000;
        copy.segments = {Segment{0, 999, received}};
        return copy;
    }

    DownloadItem item;
    int connections = 0;
    int starts = 0;
    int pauses = 0;
    int invalidations = 0;
    bool sharesSlot = false;
    int proceeds = 0;
    std::vector<std::optional<int64_t>> limits;
    FinishingCallback onFinishing;

  private:
    UpdateCallback m_onUpdate;
};

class ScriptedFactory : public DownloaderFactory {
  public:
    std::shared_ptr<Downloader> make(const DownloadItem& item, int maxConnections,
                                     std::shared_ptr<RateLimiter> limiter) override {
        auto made = std::make_shared<ScriptedDownloader>(item, maxConnections);
        limiters.push_back(std::move(limiter));
        all.push_back(made);
        return made;
    }
    bool partialFileClaimed(const std::filesystem::path& path) const override {
        return claimed.contains(path);
    }

    // The latest downloader made for an item.
    std::shared_ptr<ScriptedDownloader> of(const Uuid& id) const {
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if ((*it)->item.id == id) {
                return *it;
            }
        }
        return nullptr;
    }
    size_t madeFor(const Uuid& id) const {
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const auto& d) { return d->item.id == id; }));
    }

    std::vector<std::shared_ptr<ScriptedDownloader>> all;
    std::vector<std::shared_ptr<RateLimiter>> limiters;
    std::set<std::filesystem::path> claimed;
};

// Probes wait until the test answers them.
class ScriptedProber : public LinkProber {
  public:
    explicit ScriptedProber(Executor& main) : m_main(main) {}
    struct Call {
        Url url;
        Headers headers;
        Completion done;
    };
    void probeRobust(const Url& url, const Headers& headers, Completion done) override {
        calls.push_back({url, headers, std::move(done)});
    }
    void answer(size_t call, Outcome outcome) {
        m_main.post([done = calls.at(call).done, outcome] { done(outcome); });
    }
    void succeed(size_t call, ProbeResult result) {
        Headers headers = calls.at(call).headers;
        headers.emplace("User-Agent", std::string(Prober::appUA()));
        answer(call, Success{std::move(result), headers});
    }
    std::vector<Call> calls;

  private:
    Executor& m_main;
};

class ScriptedConditions : public ConditionsSource {
  public:
    void setOnChange(ChangeCallback callback) override { onChange = std::move(callback); }
    void start() override { started = true; }
    ChangeCallback onChange;
    bool started = false;
};

inline ProbeResult probed(std::optional<int64_t> size, std::string name,
                          std::optional<std::string> mime = std::nullopt, bool ranges = true) {
    ProbeResult result;
    result.totalBytes = size;
    result.acceptsRanges = ranges;
    result.suggestedName = std::move(name);
    result.mime = std::move(mime);
    result.etag = "\"e1\"";
    return result;
}

}  // namespace kesto::test
