#pragma once

// A download manager over the real engine (real downloaders and probes), for
// the suites and benchmarks that download from the tests' loopback servers.

#include <filesystem>

#include "core/engine/download_manager.h"
#include "core/engine/item_downloader.h"
#include "core/model/kesto_settings.h"

namespace kesto {
class UsageCounter;
class UserDefaults;
}  // namespace kesto

namespace kesto::test {

// Settings that download into `folder`/Downloads, made here, and mark no
// finished file as downloaded from the web.
KestoSettings liveSettings(const std::filesystem::path& folder);

// Tuning that asks no keyring for a site's login: the keyring's client would
// start a thread and a bus connection of its own in every test.
DownloaderTuning withoutLogins();

// The real downloaders (made with `tuning`) and prober over `defaults` and
// `usage`, with conditions that never change.
DownloadManager::Services liveServices(UserDefaults& defaults, UsageCounter& usage,
                                       DownloaderTuning tuning = {});

}  // namespace kesto::test
