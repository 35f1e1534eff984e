// The desktop entry's shortcuts, run as the desktop runs them: the real
// kesto, no terminal, the suite's session bus with its stand-in
// notification server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "app_sandbox.h"
#include "stand_ins.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;

// Each "[Desktop Action NAME]" of the built entry with its Exec words.
std::map<std::string, std::vector<std::string>> entryActions() {
    std::ifstream in(KESTO_BINARY_DIR "/kesto.desktop");
    std::map<std::string, std::vector<std::string>> actions;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[")) {
            section = line;
        } else if (line.starts_with("Exec=") && section.starts_with("[Desktop Action ")) {
            std::istringstream words(line.substr(5));
            std::vector<std::string> exec;
            for (std::string word; words >> word;)
                exec.push_back(word);
            actions[section.substr(16, section.size() - 17)] = exec;
        }
    }
    return actions;
}

// Printed answers reach nobody there: each shortcut shows its answer as a
// notification too, and so does a refusal.
TEST(DesktopEntryActions, EachShortcutShowsItsAnswerAsANotification) {
    StandIns stand;
    test::AppSandbox sandbox;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus);
    sandbox.setEnvironment("DBUS_SESSION_BUS_ADDRESS", bus);

    const auto actions = entryActions();
    struct Case {
        std::string action;  // of the entry; empty: the arguments below
        std::vector<std::string> arguments;
        int status;
        std::string title;
        std::string body;  // a prefix
    };
    const std::vector<Case> cases = {
        // The first starts the application in the background.
        {"status", {}, 0, "Tình trạng tải", "Không có tệp nào đang tải."},
        {"pause-all", {}, 0, "Dừng mọi lượt tải", "Đã dừng mọi lượt tải."},
        {"resume-all", {}, 0, "Tiếp tục mọi lượt tải", "Đang tải tiếp."},
        {"",
         {"--notify", "add", "http://127.0.0.1:1/a\nstatus"},
         65,
         "Tải link",
         "Link có ký tự điều khiển"},
    };
    ASSERT_EQ(actions.size(), 3u);
    size_t posted = 0;
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        if (!c.action.empty()) {
            ASSERT_TRUE(actions.contains(c.action)) << c.action;
            const auto& exec = actions.at(c.action);
            // The program's own path is the sandbox's.
            arguments.assign(exec.begin() + 1, exec.end());
        }
        auto result = sandbox.run(arguments, 60s);
        EXPECT_EQ(result.status, c.status) << c.action << ": " << result.errors;
        auto notified = stand.await("Notify", ++posted);
        ASSERT_EQ(notified.size(), posted) << c.action << ": " << result.output << result.errors;
        EXPECT_EQ(notified.back()["summary"], c.title) << c.action;
        EXPECT_TRUE(notified.back()["body"].get<std::string>().starts_with(c.body))
            << c.action << ": " << notified.back()["body"];
        EXPECT_EQ(notified.back()["hints"]["desktop-entry"], "kesto");
        // The terminal, when there is one, reads the same.
        const std::string printed = c.status == 0 ? result.output : result.errors;
        EXPECT_NE(printed.find(c.body), std::string::npos) << c.action << ": " << printed;
    }
}

}  // namespace
}  // namespace kesto
