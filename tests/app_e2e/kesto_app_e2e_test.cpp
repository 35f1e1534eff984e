// The real kesto program, end to end, on loopback servers.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app_sandbox.h"
#include "core/intake/hand_over.h"
#include "core/support/url.h"
#include "support/fault_server.h"
#include "support/http_fetch.h"
#include "support/nginx_server.h"
#include "support/test_bytes.h"
#include "support/time_scale.h"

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

std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// What a download that did not go on was waiting for: whether the server
// still answers a new request, where each thread of the instance sleeps, and
// the loopback connections to the server with the bytes queued on each side
// (unread by the server, or unread by the instance).
std::string stallReport(test::ChildProcess& app, const test::NginxServer& nginx) {
    std::ostringstream out;
    const auto probe =
        test::fetch(nginx.url("/big.bin"), {.headers = {"Range: bytes=0-0"}, .timeout = 5s});
    out << "a new request to the server: "
        << (probe.curlCode == 0 ? "status " + std::to_string(probe.status) : probe.errorText)
        << "\nthe instance " << (app.running() ? "runs" : "has ended") << "; its threads:\n";
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(app.pid()) + "/task";
    for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
        const std::string stat = firstLine(it->path() / "stat");
        const size_t close = stat.rfind(')');
        out << "  " << it->path().filename().string() << " " << firstLine(it->path() / "comm")
            << " " << (close == std::string::npos ? "?" : stat.substr(close + 2, 1)) << " "
            << firstLine(it->path() / "wchan") << "\n";
    }
    // /proc/net/tcp gives ports, states and queue sizes in hexadecimal.
    out << "loopback connections of the server's port:\n";
    const char* states[] = {"?",          "established", "syn-sent",  "syn-received",
                            "fin-wait1",  "fin-wait2",   "time-wait", "close",
                            "close-wait", "last-ack",    "listening", "closing"};
    const auto hex = [](const std::string& text) { return std::stoul(text, nullptr, 16); };
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (queues.size() != 17)
            continue;
        const auto localPort = hex(local.substr(local.find(':') + 1));
        const auto remotePort = hex(remote.substr(remote.find(':') + 1));
        if (localPort != static_cast<unsigned long>(nginx.port()) &&
            remotePort != static_cast<unsigned long>(nginx.port()))
            continue;
        const auto named = hex(state);
        out << "  " << localPort << " -> " << remotePort << " "
            << (named < std::size(states) ? states[named] : state) << ", "
            << hex(queues.substr(0, 8)) << " bytes unsent, " << hex(queues.substr(9))
            << " unread\n";
    }
    out << "the instance's log:\n"
        << app.logText() << "\nthe server's error log:\n"
        << nginx.errorLog() << "\nthe server's access log:\n"
        << testing::PrintToString(accessLines(nginx));
    return out.str();
}

// Writes bytes to the app's socket as a client of any kind would, and
// returns what the app sent back until it closed the connection (bounded).
std::string writeRaw(const AppSandbox& sandbox, const std::string& bytes) {
    const std::string path = sandbox.socket().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string received;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size())) {
        ::shutdown(fd, SHUT_WR);
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
            received.append(chunk, static_cast<size_t>(n));
    } else {
        ADD_FAILURE() << "cannot write to " << path;
    }
    ::close(fd);
    return received;
}

// Processor time a process has used so far, all its threads, in seconds.
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in brackets and may hold
    // spaces: state is the third field, utime and stime the 14th and 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14)
            ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t openDescriptors(int pid) {
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// Connects to the app's socket and says nothing; -1 when it takes no more
// connections right now.
int idleConnection(const AppSandbox& sandbox) {
    const std::string path = sandbox.socket().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens idle connections until `count` are open or the app has taken none
// for a while (its listen queue is full).
std::vector<int> idleConnections(const AppSandbox& sandbox, size_t count) {
    std::vector<int> open;
    auto lastTaken = std::chrono::steady_clock::now();
    while (open.size() < count && std::chrono::steady_clock::now() - lastTaken < 1500ms) {
        if (const int fd = idleConnection(sandbox); fd >= 0) {
            open.push_back(fd);
            lastTaken = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    return open;
}

void writeSettings(const AppSandbox& sandbox, const nlohmann::json& settings) {
    fs::create_directories(sandbox.root() / "home/.config/Kesto");
    std::ofstream(sandbox.root() / "home/.config/Kesto/defaults.json")
        << nlohmann::json{{"KestoSettings", settings.dump()}, {"onboarded", true}}.dump();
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
    test::FaultServer server;
    const std::string body = test::randomBytes(8'000'000, 11);
    server.addResource("/slow.bin", body);
    // Slow enough that no run of the verbs, however slow the machine, sees the
    // file finished before the cases are over; the server goes fast after.
    server.setFaults("/slow.bin", {.bytesPerSecond = 4'000});
    const std::string link = server.url("/slow.bin");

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
    };
    for (const Case& c : cases) {
        if (c.output.starts_with("Đang tải 1"))
            test::waitFor([&] { return sandbox.run({"status"}).output.starts_with(c.output); },
                          test::scaled(15s));
        auto result = sandbox.run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[0] << ": " << result.output << "\n"
                                           << sandbox.items().dump();
        EXPECT_TRUE(result.output.starts_with(c.output)) << c.arguments[0] << ": " << result.output
                                                         << "\n" << sandbox.items().dump();
        if (c.status == 2 && c.arguments.size() == 2) {
            EXPECT_FALSE(result.output.empty());
        }
    }
    // The rest at full speed, after one more pause: the file is whole.
    EXPECT_EQ(sandbox.run({"pause-all"}).status, 0);
    server.setFaults("/slow.bin", {});
    EXPECT_EQ(sandbox.run({"resume-all"}).status, 0);
    auto item = sandbox.waitForItem(link, completed, test::scaled(60s));
    ASSERT_TRUE(item) << sandbox.items().dump();
    EXPECT_EQ(test::sha256OfFile(AppSandbox::fileOf(*item)), test::sha256Hex(body));
}

// Download pages offer the build that the user agent names: the program's
// own agent and the browser-like one it falls back to both name the system
// it runs on.
TEST(KestoAppE2E, RequestsNameTheSystemTheProgramRunsOn) {
    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    const std::string platform =
        std::string("(X11; ") + system.sysname + " " + system.machine + ")";
    AppSandbox sandbox;
    test::FaultServer server;
    const std::string body = test::randomBytes(300'000, 13);
    server.addResource("/own.bin", body);
    server.addResource("/browsers-only.bin", body);
    server.setFaults("/browsers-only.bin",
                     {.requiredUserAgent = "Mozilla/5.0 " + platform +
                                           " AppleWebKit/605.1.15 (KHTML, like Gecko) "
                                           "Version/26.0 Safari/605.1.15"});
    sandbox.start();
    for (const char* path : {"/own.bin", "/browsers-only.bin"}) {
        auto added = sandbox.run({"add", server.url(path)});
        EXPECT_EQ(added.status, 0) << path << ": " << added.output;
        EXPECT_TRUE(sandbox.waitForItem(server.url(path), completed)) << path << "\n"
                                                                      << sandbox.items().dump();
    }
    const auto own = server.requestsFor("/own.bin");
    ASSERT_FALSE(own.empty());
    for (const auto& request : own)
        EXPECT_EQ(request.header("User-Agent"), "Kesto/0.1 " + platform);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A list that cannot be written (its file replaced by a folder) is said in
// the log once while saving keeps failing, and a quit then says so again and
// ends with a failure status: nothing is lost without a word.
TEST(KestoAppE2E, AListThatCannotBeSavedIsSaidAndTheQuitFails) {
    AppSandbox sandbox;
    test::FaultServer server;
    server.addResource("/a.bin", test::randomBytes(100'000, 17));
    server.addResource("/b.bin", test::randomBytes(100'000, 19));
    auto& app = sandbox.start();
    ASSERT_EQ(sandbox.run({"add", server.url("/a.bin")}).status, 0);
    ASSERT_TRUE(sandbox.waitForItem(server.url("/a.bin"), completed)) << sandbox.items().dump();
    fs::remove(sandbox.itemsFile());
    fs::create_directories(sandbox.itemsFile() / "inside");

    const std::string failure = "Không lưu được: items.json: ";
    EXPECT_EQ(sandbox.run({"add", server.url("/b.bin")}).status, 0);
    EXPECT_TRUE(test::waitFor([&] { return occurrences(app.logText(), failure) > 0; }, 15s))
        << app.logText();
    // The manager tries again every second; the log hears of it once.
    EXPECT_FALSE(test::waitFor([&] { return occurrences(app.logText(), failure) > 1; }, 4s))
        << app.logText();

    app.signal(SIGTERM);
    const auto status = app.waitForExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_EQ(occurrences(app.logText(), failure), 2u) << app.logText();
}

TEST(KestoAppE2E, QuitSignalKeepsTheListAndARestartResumes) {
    AppSandbox sandbox;
    test::TempDir files;
    const std::string body = test::randomBytes(4'000'000, 5);
    std::ofstream(files.path() / "big.bin", std::ios::binary) << body;
    test::NginxServer nginx({.root = files.path(), .limitRate = 50'000});
    const std::string link = nginx.url("/big.bin");
    // The queue's and the network's notes, should the restart not finish.
    sandbox.setEnvironment("KESTO_LOG", "queue,net");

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
    ASSERT_TRUE(item) << sandbox.items().dump() << "\n" << stallReport(sandbox.app(), nginx);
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
        for (const auto& [name, value] : c.environment)
            sandbox.setEnvironment(name, value);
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

// Mistyped command lines and unknown options print the usage, in the
// session's language, and exit 64 without starting or asking any
// application; asking for the usage is no error.
TEST(KestoAppE2E, UsageErrorsPrintTheUsageAndExit64) {
    AppSandbox sandbox;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* language = "vi";
    };
    const std::vector<Case> cases = {
        {{"add"}, 64},
        {{"add", "http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}, 64},
        {{"pause-all", "x"}, 64},
        {{"pause"}, 64},
        {{"stauts"}, 64},
        {{"--notify", "frobnicate"}, 64},
        {{"--version"}, 64},
        {{"-v"}, 64},
        {{"--background", "--frobnicate", "http://127.0.0.1:1/a"}, 64},
        {{"-style=Fusion", "--version"}, 64, "en"},
        {{"--help"}, 0},
        {{"--help"}, 0, "en"},
    };
    for (const Case& c : cases) {
        sandbox.setEnvironment("LANGUAGE", c.language);
        auto result = sandbox.run(c.arguments, 20s);
        const std::string& printed = c.status == 0 ? result.output : result.errors;
        const std::string what = c.arguments.back() + " (" + c.language + ")";
        EXPECT_EQ(result.status, c.status) << what << ": " << result.errors;
        const std::string usage =
            std::string(c.language) == "vi" ? "Cách dùng: kesto" : "Usage: kesto";
        EXPECT_NE(printed.find(usage), std::string::npos) << what << ":\n" << printed;
        if (c.arguments.front() == "--version") {
            EXPECT_NE(result.errors.find("Tuỳ chọn không rõ: --version"), std::string::npos)
                << result.errors;
        }
    }
    EXPECT_FALSE(sandbox.lockHolder()) << "a usage error started the application";
}

// A running application that does not answer (stopped, or busy for good)
// keeps "status", "pause-all" and "resume-all" waiting 10 seconds at most:
// a launcher's action must not hang for minutes.
TEST(KestoAppE2E, VerbsGiveUpOnAnApplicationThatDoesNotAnswer) {
    AppSandbox sandbox;
    test::ChildProcess& app = sandbox.start();
    app.signal(SIGSTOP);
    struct Run {
        std::string verb;
        std::unique_ptr<test::ChildProcess> process;
        fs::path errors;
    };
    std::vector<Run> runs;
    // Side by side, so the test waits out one time-out, not three.
    for (const char* verb : {"status", "pause-all", "resume-all"}) {
        Run& run = runs.emplace_back();
        run.verb = verb;
        run.errors = sandbox.root() / (run.verb + ".err");
        run.process = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "e=$1; shift; exec \"$@\" 2>\"$e\"", "sh",
                                     run.errors.string(), KESTO_APP_PATH, verb},
            sandbox.environment(), sandbox.root() / (run.verb + ".log"));
    }
    const auto started = std::chrono::steady_clock::now();
    for (Run& run : runs) {
        const auto status = run.process->waitForExit(30s);
        std::ifstream in(run.errors);
        const std::string errors((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        EXPECT_EQ(status, 1) << run.verb;
        EXPECT_NE(errors.find("Mirelund không trả lời."), std::string::npos)
            << run.verb << ": " << errors;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    app.signal(SIGCONT);
}

// Every byte of a link stays inside its request: a line break no longer ends
// one command and starts another. What the app refuses, it says why, and
// the second kesto exits with 65.
TEST(KestoAppE2E, LinksWithControlCharactersOrOverTheLimitAreRefusedWithAReason) {
    AppSandbox sandbox;
    test::TempDir files;
    std::ofstream(files.path() / "slow.bin", std::ios::binary) << test::randomBytes(16'000'000, 9);
    // Several connections at this rate: still downloading when the test ends.
    test::NginxServer nginx({.root = files.path(), .limitRate = 50'000});
    const std::string link = nginx.url("/slow.bin");
    sandbox.start();
    ASSERT_EQ(sandbox.run({"add", link}).status, 0);
    const std::string downloading = "Đang tải 1 tệp, tốc độ ";
    ASSERT_TRUE(test::waitFor(
        [&] { return sandbox.run({"status"}).output.starts_with(downloading); }, 15s));

    const std::string dead = "http://127.0.0.1:1/";
    const std::string longLink = dead + std::string(70 * 1024, 'a');
    const std::string longButTaken = dead + std::string(60 * 1024, 'b');
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string error;  // part of standard error
    };
    const std::vector<Case> cases = {
        {"line break in a link", {dead + "f\npause-all"}, 65, "ký tự điều khiển"},
        {"line break in add", {"add", dead + "g\npause-all"}, 65, "ký tự điều khiển"},
        {"carriage return", {dead + "h\rpause-all"}, 65, "ký tự điều khiển"},
        {"link over 64 KiB", {longLink}, 65, "Link dài quá"},
        {"add over 64 KiB", {"add", longLink}, 65, "Link dài quá"},
        {"long link under the limit", {longButTaken}, 0, ""},
    };
    for (const Case& c : cases) {
        auto result = sandbox.run(c.arguments, 30s);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        if (!c.error.empty()) {
            EXPECT_NE(result.errors.find(c.error), std::string::npos)
                << c.name << ": " << result.errors;
        }
    }
    // Taken, probed, and failed on the closed port.
    EXPECT_TRUE(sandbox.waitForItem(
        longButTaken, [](const auto& item) { return item.value("state", "") == "failed"; }, 30s))
        << "a long link under the limit was not taken";
    // A client that still sends bare lines runs nothing.
    EXPECT_EQ(writeRaw(sandbox, "pause-all\nopen " + dead + "x.bin\n"), "");
    // The app checks links itself too, and goes on with the next request.
    HandOver::Reader answers;
    answers.feed(writeRaw(sandbox, std::string(HandOver::kGreeting) +
                                       HandOver::encode({"open", dead + "y\npause-all"}) +
                                       HandOver::encode({"status", std::nullopt})));
    std::vector<HandOver::Answer> read;
    for (auto payload = answers.next(); payload && *payload; payload = answers.next())
        read.push_back(HandOver::parseAnswer(**payload).value_or(HandOver::Answer{-1, ""}));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].code, HandOver::refused);
    EXPECT_NE(read[0].text.find("ký tự điều khiển"), std::string::npos) << read[0].text;
    EXPECT_EQ(read[1].code, HandOver::done);
    EXPECT_TRUE(read[1].text.starts_with(downloading)) << read[1].text;

    auto status = sandbox.run({"status"});
    EXPECT_TRUE(status.output.starts_with(downloading)) << status.output;
    for (const auto& item : sandbox.items()) {
        const std::string url = item.value("url", "");
        EXPECT_EQ(url.find("pause-all"), std::string::npos) << url;
        EXPECT_EQ(url.find("x.bin"), std::string::npos) << url;
        EXPECT_LT(url.size(), 64u * 1024) << "a link over the limit was taken";
    }
    EXPECT_TRUE(sandbox.app().running());
}

// "Quit when done" after a download far shorter than a second: the app
// quits, with the list saved.
TEST(KestoAppE2E, QuitWhenDoneFollowsAShortDownload) {
    AppSandbox sandbox;
    writeSettings(sandbox, {{"whenDone", "quit"}});
    test::FaultServer server;
    const std::string body = test::randomBytes(200'000, 4);
    server.addResource("/short.bin", body);
    auto& app = sandbox.start();
    // Idle at launch: nothing to be done with yet.
    EXPECT_FALSE(app.waitForExit(3s)) << app.logText();

    const std::string link = server.url("/short.bin");
    ASSERT_EQ(sandbox.run({"add", link}).status, 0);
    EXPECT_EQ(app.waitForExit(15s), 0) << "the app did not quit\n" << app.logText();
    auto item = sandbox.waitForItem(link, completed, 1s);
    ASSERT_TRUE(item) << sandbox.items().dump();
    EXPECT_EQ(test::sha256OfFile(AppSandbox::fileOf(*item)), test::sha256Hex(body));
}

// Idle connections to the app's socket, as many as it has descriptors for or
// more than it serves at once, neither make it spin (a listening socket it
// cannot accept from stays readable) nor keep it from answering once they
// have gone.
TEST(KestoAppE2E, IdleConnectionsNeitherSpinTheAppNorShutItForGood) {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    const rlim_t wanted = 1'500;
    ASSERT_GE(own.rlim_max, wanted) << "the test needs this many descriptors";
    own.rlim_cur = std::max(own.rlim_cur, wanted);
    ::setrlimit(RLIMIT_NOFILE, &own);

    struct Case {
        const char* what;
        // The app's descriptor limit: this many more than it has open.
        size_t spare;
        size_t connections;
    };
    const Case cases[] = {
        {"out of descriptors", 20, 100},
        {"past the connections it serves", 0, 1'100},
    };
    for (const Case& c : cases) {
        AppSandbox sandbox;
        test::ChildProcess& app = sandbox.start();
        // What the app opens as it starts is open by now.
        std::this_thread::sleep_for(1s);
        rlimit limit{1'024, 1'024};
        if (c.spare > 0)
            limit.rlim_cur = openDescriptors(app.pid()) + c.spare;
        ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << c.what;

        const std::vector<int> idle = idleConnections(sandbox, c.connections);
        std::this_thread::sleep_for(500ms);
        const double before = cpuSeconds(app.pid());
        std::this_thread::sleep_for(3s);
        const double spent = cpuSeconds(app.pid()) - before;
        EXPECT_LT(spent, test::scaled(0.3)) << c.what << ": " << idle.size() << " idle connections";

        for (const int fd : idle)
            ::close(fd);
        auto status = sandbox.run({"status"}, 30s);
        EXPECT_EQ(status.status, 0) << c.what << ": " << status.errors;
        EXPECT_EQ(status.output, "Không có tệp nào đang tải.") << c.what;
    }
}

// Connects to the app's socket and says `said`; -1 when the connection is
// not taken within a second.
int silentConnection(const AppSandbox& sandbox, const std::string& said) {
    const std::string path = sandbox.socket().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    ::send(fd, said.data(), said.size(), MSG_NOSIGNAL);
    return fd;
}

// Connections that say nothing after the greeting, or stop halfway through
// a request, keep no caller out and do not slow one down; the app closes
// them within a few seconds.
TEST(KestoAppE2E, SilentConnectionsGiveWayToACaller) {
    struct Case {
        const char* what;
        std::string said;
        size_t connections;
    };
    const Case cases[] = {
        {"idle after the greeting", std::string(HandOver::kGreeting), 80},
        {"half a request", std::string(HandOver::kGreeting) + "6:sta", 200},
    };
    AppSandbox sandbox;
    sandbox.start();
    for (const Case& c : cases) {
        std::vector<int> silent;
        for (size_t i = 0; i < c.connections; ++i) {
            if (const int fd = silentConnection(sandbox, c.said); fd >= 0)
                silent.push_back(fd);
        }
        // Timed as the app answers, without a client program's start-up.
        const auto started = std::chrono::steady_clock::now();
        const auto answers = HandOver::exchange(sandbox.socket(), {{"status", std::nullopt}}, 10s);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(answers) << c.what;
        EXPECT_LT(took, 1s) << c.what << ": "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms beside " << silent.size() << " connections";
        auto status = sandbox.run({"status"}, 30s);
        EXPECT_EQ(status.status, 0) << c.what << ": " << status.errors;
        EXPECT_EQ(status.output, "Không có tệp nào đang tải.") << c.what;

        // Each is closed by the app, given way or timed out: its end reads
        // as the end of the stream.
        const auto until = std::chrono::steady_clock::now() + 5s;
        size_t ended = 0;
        for (const int fd : silent) {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                pollfd waitFor{fd, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&waitFor, 1, static_cast<int>(left.count())) <= 0)
                    break;
                char byte;
                const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ++ended;
                    break;
                }
            }
            ::close(fd);
        }
        EXPECT_EQ(ended, silent.size()) << c.what << ": still open after 5 s";
    }
}

// Requests sent as fast as a client can write, without reading in between:
// each gets its answer, in order, however many there are.
TEST(KestoAppE2E, EveryRequestIsAnsweredInOrder) {
    AppSandbox sandbox;
    sandbox.start();
    const size_t count = 3'000;
    std::string bytes(HandOver::kGreeting);
    for (size_t i = 0; i < count; ++i) {
        // Answered at once, with different codes: an answer out of place shows.
        bytes += HandOver::encode(i % 2 == 0 ? HandOver::Request{"status", std::nullopt}
                                             : HandOver::Request{"add", "http://a/\n"});
    }
    const std::string received = writeRaw(sandbox, bytes);
    HandOver::Reader reader(1 << 20);
    reader.feed(received);
    std::vector<int> codes;
    while (auto payload = reader.next()) {
        if (!*payload)
            break;
        const auto answer = HandOver::parseAnswer(**payload);
        ASSERT_TRUE(answer) << "answer " << codes.size();
        codes.push_back(answer->code);
    }
    ASSERT_EQ(codes.size(), count);
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(codes[i], i % 2 == 0 ? HandOver::done : HandOver::refused) << "answer " << i;
    }
}

// Thousands of links in one call, with the descriptors a desktop session
// usually allows: every link is confirmed only once it is in the saved list,
// every one is probed and downloaded, and none fails for want of
// descriptors.
TEST(KestoAppE2E, ThousandsOfLinksInOneHandOverAreAllTakenUnderTheUsualDescriptorLimit) {
    const size_t count = 3'000;
    test::TempDir files;
    const std::string body = test::randomBytes(2'000, 5);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        names.push_back("f" + std::to_string(i) + ".bin");
        std::ofstream(files.path() / names.back(), std::ios::binary) << body;
    }
    test::NginxServer nginx({.root = files.path()});
    AppSandbox sandbox;
    test::ChildProcess& app = sandbox.start();
    rlimit limit{1'024, 1'024};
    ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

    std::vector<std::string> links;
    for (const std::string& name : names)
        links.push_back(nginx.url("/" + name));
    auto handed = sandbox.run(links, 120s);
    EXPECT_EQ(handed.status, 0) << handed.errors;

    // Confirmed means saved: a crash now would lose none of them.
    std::set<std::string> saved;
    for (const auto& item : sandbox.items())
        saved.insert(item.value("url", ""));
    size_t missing = 0;
    for (const std::string& link : links)
        missing += saved.contains(link) ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "of " << count << " confirmed links, not in the saved list";

    auto states = [&] {
        std::map<std::string, size_t> count;
        for (const auto& item : sandbox.items())
            ++count[item.value("state", "")];
        return count;
    };
    const bool settled = test::waitFor(
        [&] {
            const auto now = states();
            return !app.running() ||
                   (now.size() == 1 && now.contains("completed") && now.at("completed") == count);
        },
        180s);
    EXPECT_TRUE(app.running()) << "the app ended\n" << app.logText();
    EXPECT_TRUE(settled) << testing::PrintToString(states());
    EXPECT_EQ(states()["failed"], 0u);
}

}  // namespace kesto
