/*
 * Builds the settings, tuning and services with which a test runs the download manager on real
 * downloaders.
 */
#include "support/live_engine.h"

#include "support/scripted_engine.h"

namespace kesto::test {

DownloaderTuning withoutLogins() {
    DownloaderTuning tuning;
    // An empty optional for every URL means that no login is found.
    tuning.siteLogin = [](const Url&) { return std::optional<std::string>(); };
    return tuning;
}

KestoSettings liveSettings(const std::filesystem::path& folder) {
    KestoSettings settings;
    settings.downloadFolder = folder / "Downloads";
    settings.quarantineFiles = false;
    std::filesystem::create_directories(settings.downloadFolder);
    return settings;
}

DownloadManager::Services liveServices(UserDefaults& defaults, UsageCounter& usage,
                                       DownloaderTuning tuning) {
    DownloadManager::Services services;
    services.downloaders = std::make_shared<ItemDownloaderFactory>(std::move(tuning));
    services.conditions = std::make_unique<ScriptedConditions>();
    // Only the addresses are kept, so both objects must outlive the services.
    services.defaults = &defaults;
    services.usage = &usage;
    return services;
}

}  // namespace kesto::test
