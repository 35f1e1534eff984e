#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/app_model.h"
#include "app/model/qt_executor.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/support/background_work.h"
#include "core/support/manual_loop.h"
#include "core/support/user_defaults.h"
#include "support/fake_desktop.h"
#include "support/manager_parts.h"

namespace kesto::test {

// An application model over the real download manager on virtual time, with
// scripted downloaders and probes, private defaults and a fake desktop.
struct ModelHarness : ManagerParts<ManualLoop> {
    // Background work hands back through Qt's event loop, as in the program:
    // it runs in real time, not on the virtual loop.
    QtExecutor qt;
    BackgroundWork background{qt};
    FakeDesktop desktop;
    // A real desktop seam instead of the fake (tests on a private bus).
    DesktopServices* desktopOverride = nullptr;
    std::vector<std::filesystem::path> trashed;
    // What the stand-in trash answers.
    bool trashWorks = true;
    std::unique_ptr<AppModel> model;
    // The list's store, owned by the model once built: tests wait on its writer.
    ItemStore* store = nullptr;
    ScopedLanguage language{Language::vietnamese};

    std::filesystem::path itemsFile() const { return dir.path() / "items.json"; }

    // Builds the model over a stored list (written first when given).
    AppModel& build(const std::vector<DownloadItem>& stored = {},
                    std::optional<KestoSettings> chosen = std::nullopt) {
        auto owned = std::make_unique<ItemStore>(itemsFile());
        store = owned.get();
        if (!stored.empty()) {
            store->save(stored);
            store->flush();
        }
        DownloadManager::Services services = this->services();
        services.trash = [this](const std::filesystem::path& p) {
            trashed.push_back(p);
            return trashWorks;
        };
        services.quarantine = [](const std::filesystem::path&, const Url&,
                                 const std::optional<Url>&) {};
        model = std::make_unique<AppModel>(
            loop, background, desktopOverride ? *desktopOverride : desktop, std::move(owned),
            chosen.value_or(settings()), std::move(services), false);
        loop.runPending();
        return *model;
    }

    DownloadManager& manager() { return model->manager(); }

    DownloadItem item(std::string name, DownloadState state = DownloadState::queued,
                      double createdAt = 0) const {
        DownloadItem made = ManagerParts::item(std::move(name), state);
        made.createdAt = Date{createdAt};
        return made;
    }

    // `count` queued items, PREFIX<first>.bin and on, each made a second
    // after the one before.
    std::vector<DownloadItem> queuedItems(const std::string& prefix, int first, int count) const {
        std::vector<DownloadItem> made;
        for (int i = first; i < first + count; ++i) {
            made.push_back(item(prefix + std::to_string(i) + ".bin", DownloadState::queued, i));
        }
        return made;
    }
};

}  // namespace kesto::test
