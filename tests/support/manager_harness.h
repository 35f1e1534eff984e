/*
 * Gives a test a download manager that it drives step by step. build() saves any starting items,
 * puts recorders in place of trash and quarantine and creates the manager. The test then calls
 * add() or send() and reads the outcome from find(), the recorded lists or usageCount(). Work
 * posted to the loop waits until the loop runs; build(), add() and send() run it themselves, but
 * an answer given straight to the prober needs the test to do so.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/download_manager.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/support/manual_loop.h"
#include "core/support/user_defaults.h"
#include "support/manager_parts.h"
#include "support/scoped_env.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

// The manager's tests write conditions snapshots and settings naming only
// the fields that matter, and wait in literal durations.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
using namespace std::chrono_literals;

// A download manager on virtual time with scripted downloaders, probes and
// conditions, its store and defaults in a temporary folder.
namespace kesto::test {

namespace fs = std::filesystem;

// For text known to parse: the result is dereferenced without a check.
inline Url url(std::string_view text) {
    return *Url::parse(text);
}

// Member order matters: the manager is declared after the store and the recording lists, and the
// loop, folder and defaults sit in the base, so all of these outlive it. The callbacks capture
// this, so a harness must stay where it was built.
struct Harness : ManagerParts<ManualLoop> {
    ItemStore store{dir.path() / "items.json"};
    std::vector<fs::path> trashed;
    std::vector<fs::path> quarantined;
    std::vector<DownloadItem> finished;
    std::unique_ptr<DownloadManager> manager;
    // Read once in build(), so set it before; when true, the trash service keeps its default.
    bool realTrash = false;
    ScopedLanguage language{Language::vietnamese};

    KestoSettings limited(int64_t maxConcurrent) const {
        KestoSettings s = settings();
        s.maxConcurrent = maxConcurrent;
        return s;
    }

    DownloadManager& build(std::vector<DownloadItem> stored = {},
                           std::optional<KestoSettings> chosen = std::nullopt, bool watch = true) {
        // An empty list writes nothing, so a second build() finds items.json as it was left.
        if (!stored.empty()) {
            store.save(stored);
            store.flush();
        }
        DownloadManager::Services services = this->services();
        if (!realTrash) {
            services.trash = [this](const fs::path& p) {
                // Reports success but leaves the file on disk; tests check the list, not the
                // folder.
                trashed.push_back(p);
                return true;
            };
        }
        services.quarantine = [this](const fs::path& p, const Url&, const std::optional<Url>&) {
            quarantined.push_back(p);
        };
        manager = std::make_unique<DownloadManager>(loop, store, chosen.value_or(settings()), watch,
                                                    std::move(services));
        // Registered before the loop first runs, so an item that finishes during that run is
        // recorded too.
        manager->setOnFinished([this](const DownloadItem& item) { finished.push_back(item); });
        loop.runPending();
        return *manager;
    }

    // The reference points into the manager's list; copy the item to keep its values across a
    // change.
    const DownloadItem& find(const Uuid& id) const {
        for (const DownloadItem& i : manager->items()) {
            if (i.id == id) {
                return i;
            }
        }
        throw std::runtime_error("item not listed");
    }
    bool listed(const Uuid& id) const {
        return std::any_of(manager->items().begin(), manager->items().end(),
                           [&](const auto& i) { return i.id == id; });
    }

    // Needs build() first: conditions is null until services() has made the source.
    void send(DownloadManager::Snapshot snapshot) {
        conditions->onChange(snapshot);
        loop.runPending();
    }

    int64_t usageCount(std::string_view event) const {
        const auto counts = defaults.value(std::string(UsageCounter::countsKey));
        if (!counts || !counts->is_object() || !counts->contains(event)) {
            return 0;
        }
        return (*counts)[std::string(event)].get<int64_t>();
    }

    // Adds and returns the result once the probe (answered by `answer`) is through.
    AddResult add(const Url& link, const std::function<void(size_t call)>& answer,
                  std::optional<std::string> fileName = std::nullopt,
                  std::optional<fs::path> directory = std::nullopt, bool force = false,
                  DownloadManager::Headers headers = {}) {
        std::optional<AddResult> result;
        // The index the next probe will get: after two earlier calls it is 2, and answer(2)
        // addresses the new one.
        const size_t callsBefore = prober->calls.size();
        manager->add({.url = link,
                      .headers = std::move(headers),
                      .fileName = std::move(fileName),
                      .directory = std::move(directory),
                      .force = force},
                     [&](AddResult r) { result = r; });
        loop.runPending();
        // No answer is given when add() completed by itself or started no probe. The prober posts
        // its answers to the loop, hence the second run.
        if (!result && prober->calls.size() > callsBefore && answer) {
            answer(callsBefore);
            loop.runPending();
        }
        if (!result) {
            throw std::runtime_error("add did not complete");
        }
        return *result;
    }

    void touch(const fs::path& file, size_t bytes = 1) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << std::string(bytes, 'x');
    }
};

}  // namespace kesto::test
