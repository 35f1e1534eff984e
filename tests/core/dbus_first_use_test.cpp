// The first use of D-Bus in a process, from two threads at once: the
// conditions monitor asking the system bus whether the network is metered,
// and a download looking up a stored login as its run begins. A start that
// resumes a download makes both at the same moment; GLib's first
// registration of the bus types must not leave them waiting for each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/conditions_monitor.h"
#include "core/engine/site_logins.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

using namespace std::chrono_literals;

namespace kesto {
namespace {

namespace fs = std::filesystem;

// The test binary doubles as a process that makes both first uses at once,
// the lookup `lag` microseconds after the monitor starts, and ends with
// status 0 once both have returned, or 3 when they have not in a few seconds
// (more under a sanitizer, which slows the whole process).
[[noreturn]] void runFirstUse(const fs::path& folder, int lag) {
    fs::create_directories(folder / "sys" / "class" / "power_supply");
    fs::create_directories(folder / "proc");
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    const auto finished = [&] {
        std::lock_guard lock(mutex);
        ++done;
        changed.notify_all();
    };
    ConditionsMonitor monitor({folder / "sys", folder / "proc", true, nullptr});
    // The first reading is told once the metered question has its answer.
    std::atomic<bool> first{true};
    monitor.setOnChange([&](const ConditionsSource::Snapshot&) {
        if (first.exchange(false))
            finished();
    });
    // What the lookup does before it reaches D-Bus is done beforehand.
    (void)SiteLogins::find("");
    std::atomic<bool> go{false};
    std::thread([&] {
        while (!go.load()) {
        }
        (void)SiteLogins::find("127.0.0.1");
        finished();
    }).detach();
    monitor.start();
    const auto from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - from < std::chrono::microseconds(lag)) {
    }
    go = true;
    std::unique_lock lock(mutex);
    std::_Exit(changed.wait_for(lock, test::scaled(5s), [&] { return done == 2; }) ? 0 : 3);
}

const bool kIsFirstUseChild = [] {
    if (const char* folder = std::getenv("KESTO_FIRST_USE_CHILD"))
        runFirstUse(folder, std::atoi(std::getenv("KESTO_FIRST_USE_LAG")));
    return false;
}();

// Which lag meets the monitor's registration of the bus types varies from
// one process to the next by some microseconds: many processes, the lookup
// a microsecond later in each, cover the moments where the two meet.
TEST(DBusFirstUse, TheMonitorAndALoginLookupAtOnceBothEnd) {
    test::TempDir folder;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // No bus answers: both questions fail at once unless something is stuck.
    const std::string noBus = "unix:path=" + (folder.path() / "no-bus").string();
    constexpr int kProcesses = 300;
    constexpr int kAtOnce = 4;
    std::vector<int> stuck;
    for (int first = 0; first < kProcesses; first += kAtOnce) {
        std::vector<std::unique_ptr<test::ChildProcess>> children;
        for (int lag = first; lag < first + kAtOnce; ++lag) {
            const fs::path own = folder.path() / std::to_string(lag);
            fs::create_directories(own);
            children.push_back(std::make_unique<test::ChildProcess>(
                std::vector<std::string>{self},
                std::map<std::string, std::string>{{"KESTO_FIRST_USE_CHILD", own.string()},
                                                   {"KESTO_FIRST_USE_LAG", std::to_string(lag)},
                                                   {"DBUS_SESSION_BUS_ADDRESS", noBus},
                                                   {"DBUS_SYSTEM_BUS_ADDRESS", noBus}},
                own / "child.log"));
        }
        for (int i = 0; i < kAtOnce; ++i) {
            const auto status = children[i]->waitForExit(test::scaled(20s));
            ASSERT_TRUE(status.has_value()) << "a process did not end";
            if (*status != 0)
                stuck.push_back(first + i);
        }
    }
    EXPECT_TRUE(stuck.empty()) << stuck.size() << " of " << kProcesses
                               << " processes stayed stuck, with the lookup at these lags (µs): "
                               << testing::PrintToString(stuck);
}

}  // namespace
}  // namespace kesto
