// The app killed at each step of finishing a download, then started again:
// one file with the right bytes, the item completed, nothing fetched again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "core/engine/download_manager.h"
#include "core/engine/item_downloader.h"
#include "core/model/item_store.h"
#include "core/support/event_loop.h"
#include "core/support/user_defaults.h"
#include "support/child_process.h"
#include "support/fault_server.h"
#include "support/live_engine.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// Each case runs the download in a child process that dies at the named step, then builds a fresh
// manager here on the same folder. That manager has nothing but what the child left on disk and
// must still end with one completed item.
TEST(FinishingCrash, KilledAtEachStepTheRestartFindsTheOneFinishedFile) {
    const std::string body = test::randomBytes(3 << 20, 19);
    struct Case {
        const char* step;
        // A slow download is in a saved list before it finishes; a quick one
        // is added and finished between two saves.
        bool quick;
    };
    const Case cases[] = {{"noted", false}, {"moved", false}, {"merged", false},
                          {"saved", false}, {"noted", true},  {"moved", true}};
    for (const auto& [step, quick] : cases) {
        SCOPED_TRACE(std::string(step) + (quick ? ", quick" : ", slow"));
        test::TempDir dir;
        test::FaultServer server;
        server.addResource("/file.bin", body);
        if (!quick) {
            // At this rate the 3,145,728 bytes take about 5.2 s over one connection, long enough
            // for the list to be saved midway and well inside the 30 s allowed for the child.
            server.updateFaults("/file.bin", [](test::Faults& f) { f.bytesPerSecond = 600'000; });
        }
        {
            test::ChildProcess child(
                {KESTO_FINISH_CHILD, dir.path().string(), server.url("/file.bin"), step}, {},
                dir.path() / "child.log");
            const auto status = child.waitForExit(std::chrono::seconds(30));
            // 128 + 9 = 137 says the child died by SIGKILL. A normal exit or a time-out means the
            // step was never reached, and the restart below would prove nothing.
            ASSERT_EQ(status, 128 + SIGKILL) << child.logText();
        }
        // Counted with the child dead and the new manager not yet made, so a request beyond this
        // number can only come from the restart.
        const size_t requestsBefore = server.requestsFor("/file.bin").size();

        EventLoop loop;
        UserDefaults defaults(dir.path() / "defaults.json");
        UsageCounter usage(defaults, false);
        ItemStore store(dir.path() / "items.json");
        DownloaderTuning tuning = test::withoutLogins();
        DownloadManager manager(loop, store, test::liveSettings(dir.path()), false,
                                test::liveServices(defaults, usage, tuning));
        // Holds for the quick cases too, where the item may have been in no saved list when the
        // child died.
        ASSERT_EQ(manager.items().size(), 1u);
        const Uuid id = manager.items()[0].id;
        const auto done = [&] { return manager.find(id)->state == DownloadState::completed; };
        // Gives the restart at most 200 × 50 ms, ten seconds of loop time, and stops early once
        // the item is completed.
        for (int turn = 0; turn < 200 && !done(); ++turn) {
            loop.runFor(std::chrono::milliseconds(50));
        }
        const DownloadItem& item = *manager.find(id);
        ASSERT_EQ(item.state, DownloadState::completed) << item.errorMessage.value_or("");
        EXPECT_EQ(item.fileName, "file.bin");
        EXPECT_EQ(server.requestsFor("/file.bin").size(), requestsBefore)
            << "bytes were fetched again";
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(dir.path() / "Downloads")) {
            files.push_back(entry.path().filename().string());
        }
        // Compares the whole folder, so a leftover partial file or a second copy under another
        // name fails as well.
        EXPECT_EQ(files, std::vector<std::string>{"file.bin"});
        EXPECT_EQ(test::sha256OfFile(item.destinationURL()), test::sha256Hex(body));
        manager.flush();
    }
}

}  // namespace
}  // namespace kesto
