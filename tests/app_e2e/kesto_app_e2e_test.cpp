// The real kesto program, end to end, on loopback servers.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_sandbox.h"
#include "core/support/url.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/test_bytes.h"

namespace kesto {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AppSandbox;

namespace {

bool completed(const nlohmann::json& item) {
    return item.value("state", "") == "completed";
}

int64_t receivedOf(const nlohmann::json& item) {
    int64_t sum = 0;
    for (const auto& segment : item.value("segments", nlohmann::json::array()))
        sum += segment.value("received", int64_t{0});
    return sum;
}

std::vector<std::string> accessLines(const test::NginxServer& nginx) {
    std::ifstream log(nginx.accessLogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

// The body size of a combined-format access log line ("... 206 12345 ...").
int64_t bodyBytes(const std::string& line) {
    const size_t request = line.find("\" ");
    if (request == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(request + 2));
    int status = 0;
    int64_t bytes = 0;
    rest >> status >> bytes;
    return bytes;
}

}  // namespace

TEST(KestoAppE2E, SchemeLinkFromASecondProcessDownloadsTheFile) {
    AppSandbox sandbox;
    test::FaultServer server;
    const std::string body = test::randomBytes(3'000'000, 7);
    server.addResource("/files/data.bin", body);
    sandbox.start();

    const std::string link = server.url("/files/data.bin");
    auto second = sandbox.run({"kesto://add?url=" + percentEncode(link)}, 20s);
    EXPECT_EQ(second.status, 0) << second.output;

    auto item = sandbox.waitForItem(link, completed);
    ASSERT_TRUE(item) << sandbox.items().dump() << "\n" << sandbox.app().logText();
    EXPECT_EQ(test::sha256OfFile(AppSandbox::fileOf(*item)), test::sha256Hex(body));
}

TEST(KestoAppE2E, VerbsAnswerWithTextAndExitStatus) {
    AppSandbox sandbox;
    test::TempDir files;
    const std::string body = test::randomBytes(16'000'000, 11);
    std::ofstream(files.path() / "slow.bin", std::ios::binary) << body;
    // Slow enough to be seen downloading, fast enough to end within the test.
    test::NginxServer nginx({.root = files.path(), .limitRate = 100'000});
    const std::string link = nginx.url("/slow.bin");

    // No instance yet: the verb starts one in the background first.
    auto status = sandbox.run({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.output, "Không có tệp nào đang tải.");
    ASSERT_TRUE(sandbox.lockHolder()) << "no instance was started";

    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;  // a prefix of the answer
    };
    const std::vector<Case> cases = {
        {{"add", link}, 0, "Đã thêm, đang tải."},
        {{"add", link}, 2, ""},  // the manager's duplicate message
        {{"add", "ftp://127.0.0.1/x.zip"}, 1, "Không tải được: Chỉ tải được link http/https."},
        {{"add", "not a link"}, 1, "Không tải được: "},
        {{"status"}, 0, "Đang tải 1 tệp, tốc độ "},
        {{"pause-all"}, 0, "Đã dừng mọi lượt tải."},
        {{"status"}, 0, "Không có tệp nào đang tải."},
        {{"resume-all"}, 0, "Đang tải tiếp."},
        {{"status"}, 0, "Đang tải 1 tệp, tốc độ "},
        {{"add"}, 2, ""},  // usage
    };
    for (const Case& c : cases) {
        if (c.output.starts_with("Đang tải 1"))
            test::waitFor([&] { return sandbox.run({"status"}).output.starts_with(c.output); },
                          15s);
        auto result = sandbox.run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[0] << ": " << result.output;
        EXPECT_TRUE(result.output.starts_with(c.output)) << c.arguments[0] << ": " << result.output;
        if (c.status == 2 && c.arguments.size() == 2) {
            EXPECT_FALSE(result.output.empty());
        }
    }
    auto item = sandbox.waitForItem(link, completed, 60s);
    ASSERT_TRUE(item) << sandbox.items().dump();
    EXPECT_EQ(test::sha256OfFile(AppSandbox::fileOf(*item)), test::sha256Hex(body));
}

TEST(KestoAppE2E, QuitSignalKeepsTheListAndARestartResumes) {
    AppSandbox sandbox;
    test::TempDir files;
    const std::string body = test::randomBytes(4'000'000, 5);
    std::ofstream(files.path() / "big.bin", std::ios::binary) << body;
    test::NginxServer nginx({.root = files.path(), .limitRate = 50'000});
    const std::string link = nginx.url("/big.bin");

    auto& first = sandbox.start();
    ASSERT_EQ(sandbox.run({"add", link}).status, 0);
    // Wait until a good part is on disk and in the saved list.
    auto partial = sandbox.waitForItem(
        link, [](const auto& item) { return receivedOf(item) > 600'000; }, 30s);
    ASSERT_TRUE(partial) << sandbox.items().dump();
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(20s), 0) << first.logText();
    const auto saved = sandbox.waitForItem(
        link, [](const auto&) { return true; }, 1s);
    ASSERT_TRUE(saved);
    const int64_t kept = receivedOf(*saved);
    EXPECT_GT(kept, 600'000);
    ASSERT_LT(kept, static_cast<int64_t>(body.size())) << saved->dump();
    EXPECT_FALSE(sandbox.answers());

    const size_t linesBefore = accessLines(nginx).size();
    sandbox.start();
    auto item = sandbox.waitForItem(link, completed, 60s);
    ASSERT_TRUE(item) << sandbox.items().dump() << "\n"
                      << sandbox.app().logText() << "\n"
                      << testing::PrintToString(accessLines(nginx));
    EXPECT_EQ(test::sha256OfFile(AppSandbox::fileOf(*item)), test::sha256Hex(body));
    // The second run fetched only what the first had not kept.
    int64_t fetchedAfter = 0;
    const auto lines = accessLines(nginx);
    for (size_t i = linesBefore; i < lines.size(); ++i)
        fetchedAfter += bodyBytes(lines[i]);
    EXPECT_LE(fetchedAfter, static_cast<int64_t>(body.size()) - kept + 1024);
    EXPECT_GT(fetchedAfter, 0);
}

TEST(KestoAppE2E, StaleSocketOfAKilledInstanceIsReplaced) {
    AppSandbox sandbox;
    auto& crashed = sandbox.start();
    crashed.signal(SIGKILL);
    crashed.waitForExit(10s);
    ASSERT_TRUE(fs::exists(sandbox.socket()));
    EXPECT_FALSE(sandbox.answers());

    sandbox.start();
    auto status = sandbox.run({"status"});
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_EQ(status.output, "Không có tệp nào đang tải.");
    struct stat st {};
    ASSERT_EQ(::stat(sandbox.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(sandbox.socket().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(KestoAppE2E, SecondStartForwardsAndTwoStartsNeverBothListen) {
    AppSandbox sandbox;
    test::FaultServer server;
    const std::string body = test::randomBytes(200'000, 3);
    server.addResource("/a.bin", body);
    auto& first = sandbox.start();
    // A bare second start raises the window and ends at once; one with a
    // link hands it over.
    EXPECT_EQ(sandbox.run({}, 20s).status, 0);
    EXPECT_EQ(sandbox.run({server.url("/a.bin")}, 20s).status, 0);
    EXPECT_TRUE(sandbox.waitForItem(server.url("/a.bin"), completed));
    EXPECT_TRUE(first.running());
    EXPECT_EQ(sandbox.lockHolder(), first.pid());
}

TEST(KestoAppE2E, DiagnosticLogIsQuietByDefaultAndOnThroughEitherVariable) {
    // Nothing listens there: the probe fails, the add is refused, and both
    // are logged with the link stripped of its login and query.
    const std::string port = std::to_string(test::freeLoopbackPort());
    const std::string link = "http://someone:s3cret@127.0.0.1:" + port + "/report.pdf?token=abc123";
    const std::string shown = "http://127.0.0.1:" + port + "/report.pdf?…";
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        bool logged;
    };
    const Case cases[] = {
        {"neither", {}, false},
        {"KESTO_LOG", {{"KESTO_LOG", "net,intake"}}, true},
        {"QT_LOGGING_RULES",
         {{"QT_LOGGING_RULES", "kesto.net.debug=true;kesto.net.info=true;kesto.intake.info=true"}},
         true},
    };
    for (const Case& c : cases) {
        AppSandbox sandbox;
        sandbox.extraEnvironment = c.environment;
        auto& app = sandbox.start();
        auto added = sandbox.run({"add", link}, 60s);
        EXPECT_EQ(added.status, 1) << c.what << ": " << added.output;
        app.stop();
        const std::string log = app.logText();
        EXPECT_EQ(log.find("kesto.net: probe of " + shown + " failed with error -1004") !=
                      std::string::npos,
                  c.logged)
            << c.what << ":\n"
            << log;
        EXPECT_EQ(
            log.find("kesto.intake: kesto add: not added " + shown + ": ") != std::string::npos,
            c.logged)
            << c.what << ":\n"
            << log;
        for (const char* secret : {"s3cret", "someone", "token", "abc123"})
            EXPECT_EQ(log.find(secret), std::string::npos) << c.what << ": " << secret;
    }
}

}  // namespace kesto
