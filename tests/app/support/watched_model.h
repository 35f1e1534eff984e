#pragma once

#include <memory>
#include <vector>

#include "support/model_harness.h"

namespace kesto::test {

// Builds the harness's model with the conditions watched, so that a test can
// take the network away and see the queue paused with its reason.
inline AppModel& buildWatched(ModelHarness& h, const std::vector<DownloadItem>& stored) {
    std::filesystem::create_directories(h.downloads());
    auto store = std::make_unique<ItemStore>(h.itemsFile());
    if (!stored.empty()) {
        store->save(stored);
        store->flush();
    }
    auto source = std::make_unique<ScriptedConditions>();
    h.conditions = source.get();
    DownloadManager::Services services;
    services.downloaders = h.factory;
    services.prober = h.prober;
    services.conditions = std::move(source);
    services.defaults = &h.defaults;
    services.usage = &h.usage;
    services.trash = [](const std::filesystem::path&) { return true; };
    services.quarantine = [](const std::filesystem::path&, const Url&, const std::optional<Url>&) {
    };
    h.model = std::make_unique<AppModel>(h.loop, h.background, h.desktop, std::move(store),
                                         h.settings(), std::move(services), true);
    h.loop.runPending();
    return *h.model;
}

}  // namespace kesto::test
