#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/engine/download_manager.h"
#include "core/model/usage_counter.h"
#include "core/support/user_defaults.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace kesto::test {

// What a test builds a download manager from: an executor, a temporary
// folder with the defaults and usage counts, scripted downloaders and probes,
// and, once services() has made it, a scripted conditions source the test
// speaks through.
template <class Loop>
struct ManagerParts {
    Loop loop;
    TempDir dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    UsageCounter usage{defaults, false};
    std::shared_ptr<ScriptedFactory> factory = std::make_shared<ScriptedFactory>();
    std::shared_ptr<ScriptedProber> prober = std::make_shared<ScriptedProber>(loop);
    ScriptedConditions* conditions = nullptr;

    std::filesystem::path downloads() const { return dir.path() / "Downloads"; }

    KestoSettings settings() const {
        KestoSettings s;
        s.downloadFolder = downloads();
        return s;
    }

    // The services over the parts above and a new conditions source; the
    // download folder is made.
    DownloadManager::Services services() {
        std::filesystem::create_directories(downloads());
        auto source = std::make_unique<ScriptedConditions>();
        conditions = source.get();
        DownloadManager::Services made;
        made.downloaders = factory;
        made.prober = prober;
        made.conditions = std::move(source);
        made.defaults = &defaults;
        made.usage = &usage;
        return made;
    }

    // A queued (or `state`) item of the download folder, its link on a closed
    // loopback port.
    DownloadItem item(std::string name, DownloadState state = DownloadState::queued) const {
        DownloadItem made(Uuid::make(), *Url::parse("http://127.0.0.1:1/" + name), name,
                          downloads(), {});
        made.state = state;
        return made;
    }
};

}  // namespace kesto::test
