// The real kesto program quit by a signal at any moment, downloads running:
// it ends cleanly every time, having saved its list.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "app_sandbox.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/test_bytes.h"
#include "support/time_scale.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AppSandbox;

// How many quits one run tries: a few in the regular suite, more when asked
// for (KESTO_QUIT_RUNS), as the quit audit does.
int quitRuns(int fallback) {
    const char* text = std::getenv("KESTO_QUIT_RUNS");
    const int asked = text ? std::atoi(text) : 0;
    return asked > 0 ? asked : fallback;
}

std::string tail(const std::string& text) {
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// On an X11 display when the test has one (run under test_session.sh
// --display xvfb), as a desktop runs the program: real windows, the pill's
// among them.
void onTheTestsDisplay(AppSandbox& sandbox) {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
        sandbox.setEnvironment("DISPLAY", display);
        sandbox.setEnvironment("QT_QPA_PLATFORM", "xcb");
    }
}

// Each start resumes the downloads the last one left, so every quit comes
// while files are being written, the progress pill shown and its poll
// running; the moment is drawn anew each time.
TEST(KestoAppQuit, ASignalAtAnyMomentWhileDownloadingEndsCleanly) {
    AppSandbox sandbox;
    onTheTestsDisplay(sandbox);
    test::TempDir files;
    std::vector<std::string> links;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        std::ofstream(files.path() / name, std::ios::binary) << test::randomBytes(40'000'000, i);
    }
    test::NginxServer nginx({.root = files.path(), .limitRate = 50'000});
    sandbox.start();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sandbox.run({"add", nginx.url("/f" + std::to_string(i) + ".bin")}).status, 0);
    sandbox.app().signal(SIGTERM);
    ASSERT_EQ(sandbox.app().waitForExit(30s), 0) << tail(sandbox.app().logText());

    const unsigned seed = std::random_device{}();
    std::mt19937 draw(seed);
    std::uniform_int_distribution<int> moment(0, 3000);
    const int runs = quitRuns(8);
    int clean = 0;
    for (int run = 0; run < runs; ++run) {
        auto& app = sandbox.start();
        const int waited = moment(draw);
        std::this_thread::sleep_for(std::chrono::milliseconds(waited));
        app.signal(SIGTERM);
        const auto status = app.waitForExit(30s);
        EXPECT_EQ(status, 0) << "run " << run << " (seed " << seed << "), quit " << waited
                             << " ms after the socket answered\n"
                             << tail(app.logText());
        if (status != 0) {
            if (!status)
                app.stop();
            continue;
        }
        ++clean;
    }
    RecordProperty("clean_quits", clean);
    RecordProperty("quits", runs);
}

// A quit signal that comes as soon as the instance can be found (its socket
// answers) is handled as a quit, not by the signal's default action.
TEST(KestoAppQuit, ASignalAsSoonAsTheSocketAnswersIsAQuit) {
    AppSandbox sandbox;
    onTheTestsDisplay(sandbox);
    for (int run = 0; run < 5; ++run) {
        auto& app = sandbox.start();
        app.signal(SIGTERM);
        EXPECT_EQ(app.waitForExit(30s), 0) << "run " << run << "\n" << tail(app.logText());
    }
}

// `kesto quit` ends the running instance the way File ▸ Quit does and
// returns once it has gone; with none running it starts nothing and signals
// nobody, even when a stale lock file names a live process.
TEST(KestoAppQuit, TheQuitVerbEndsTheInstanceAndNeverAStranger) {
    AppSandbox sandbox;
    auto& app = sandbox.start();
    const auto quit = sandbox.run({"quit"});
    EXPECT_EQ(quit.status, 0) << quit.errors;
    EXPECT_EQ(quit.output, "Đã thoát Mirelund.");
    // Gone by the time the verb returned, with its list saved (a sanitizer's
    // own work at exit is not ours to time).
    EXPECT_EQ(app.waitForExit(test::scaled(1s)), 0) << tail(app.logText());
    EXPECT_FALSE(sandbox.answers());
    EXPECT_TRUE(fs::exists(sandbox.itemsFile()));

    test::ChildProcess stranger({"/bin/sleep", "30"}, {}, sandbox.root() / "stranger.log");
    std::ofstream(sandbox.runtime() / "Kesto" / "app.lock", std::ios::trunc)
        << stranger.pid() << "\n";
    const auto again = sandbox.run({"quit"});
    EXPECT_EQ(again.status, 0) << again.errors;
    EXPECT_EQ(again.output, "Mirelund không chạy.");
    EXPECT_TRUE(stranger.running());
    EXPECT_FALSE(sandbox.answers());
}

}  // namespace
}  // namespace kesto
