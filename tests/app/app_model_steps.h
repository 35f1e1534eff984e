#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/toasts.h"
#include "core/intake/bridge.h"
#include "support/model_harness.h"

// Small steps the application model's suites share.
namespace kesto::test {

// Answers each probe as it comes, until the model waits for nothing more:
// a name makes the probe succeed with a 1000-byte file of that name, none
// makes it fail with a 404. Returns the links probed, in order.
inline std::vector<std::string> answerProbes(
    ModelHarness& h, const std::function<std::optional<std::string>(const Url&)>& answer) {
    std::vector<std::string> links;
    for (int round = 0; round < 100; ++round) {
        h.loop.runPending();
        bool any = false;
        for (size_t i = 0; i < h.prober->calls.size(); ++i) {
            // An answered call has given its completion away.
            if (!h.prober->calls[i].done) {
                continue;
            }
            any = true;
            const Url url = h.prober->calls[i].url;
            links.push_back(url.string());
            if (auto name = answer(url)) {
                h.prober->succeed(i, probed(1000, *name));
            } else {
                h.prober->answer(i, std::unexpected(ProbeError::http(404).asTransferError()));
            }
            h.prober->calls[i].done = nullptr;
        }
        if (!any) {
            break;
        }
    }
    h.loop.runPending();
    return links;
}

// Every probe succeeds, named after the link's last path component.
inline std::vector<std::string> answerProbes(ModelHarness& h) {
    return answerProbes(
        h, [](const Url& url) -> std::optional<std::string> { return url.lastPathComponent(); });
}

// How often a usage event was counted.
inline int64_t counted(const ModelHarness& h, const std::string& raw) {
    const auto all = h.defaults.value(std::string(UsageCounter::countsKey));
    if (!all || !all->is_object() || !all->contains(raw)) {
        return 0;
    }
    return (*all)[raw].get<int64_t>();
}

inline const DownloadItem* named(ModelHarness& h, const std::string& name) {
    for (const DownloadItem& item : h.manager().items()) {
        if (item.fileName == name) {
            return &item;
        }
    }
    return nullptr;
}

inline std::string toastText(const AppModel& model) {
    return model.toasts().toast() ? model.toasts().toast()->text : std::string("<none>");
}

// Points the browser spool at a private folder for one test.
struct ScopedSpool {
    explicit ScopedSpool(const std::filesystem::path& root) { Bridge::setRoot(root); }
    ~ScopedSpool() { Bridge::setRoot("/nonexistent/kesto-spool"); }
};

}  // namespace kesto::test
