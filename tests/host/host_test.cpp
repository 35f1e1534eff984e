#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/intake/bridge.h"
#include "core/support/atomic_file.h"
#include "core/support/json.h"
#include "core/support/json_reader.h"
#include "host_driver.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "support/wake_listener.h"

namespace kesto {

namespace fs = std::filesystem;
using test::HostDriver;
using namespace std::chrono_literals;

namespace {

// Holds the paths that host and test must agree on: env() passes them to the host, while SetUp()
// points this process's Bridge at the same spool. All lie below m_dir, so tests do not see each
// other's files.
class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A stand-in "kesto" that records how it was started: its arguments,
        // its session and where its standard output goes.
        fs::create_directories(bin());
        const fs::path fake = bin() / "kesto";
        // The script prints to its standard output first, which would spoil the reply stream if it
        // were still the browser's pipe. It records where that output goes and the session id,
        // field 6 of /proc/PID/stat. The arguments come last, written to a ".part" file and then
        // renamed, so once launchedFile() exists it is whole and the two other records are there
        // too.
        std::ofstream(fake) << "#!/bin/sh\n"
                            << "echo noise-on-stdout\n"
                            << "out=$(readlink /proc/$$/fd/1)\n"
                            << "echo \"$out\" > '" << (root() / "stdout-of-app").string() << "'\n"
                            << "cut -d' ' -f6 /proc/$$/stat > '"
                            << (root() / "session-of-app").string() << "'\n"
                            << "printf '%s\\n' \"$@\" > '" << launchedFile().string() << ".part'\n"
                            << "mv '" << launchedFile().string() << ".part' '"
                            << launchedFile().string() << "'\n";
        fs::permissions(fake, fs::perms::owner_all);
        // Bridge keeps its root for the whole process, so each test sets it anew.
        Bridge::setRoot(spool());
    }

    fs::path root() const { return m_dir.path(); }
    fs::path spool() const { return root() / "spool"; }
    fs::path bin() const { return root() / "bin"; }
    fs::path runtime() const { return root() / "run"; }
    fs::path socket() const { return runtime() / "Kesto" / "app.sock"; }
    fs::path launchedFile() const { return root() / "launched"; }

    std::map<std::string, std::string> env() const {
        return {{"KESTO_HOME", spool().string()},
                {"XDG_RUNTIME_DIR", runtime().string()},
                {"PATH", bin().string() + ":/usr/bin:/bin"}};
    }

    size_t inboxCount() const {
        std::error_code ec;
        size_t n = 0;
        // A missing folder sets ec and ends the loop at once, so it counts as 0. Tests that must
        // tell missing from empty check fs::exists as well.
        for (auto it = fs::directory_iterator(spool() / "inbox", ec);
             !ec && it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    }

    // Waits (bounded) for the stand-in application to have been started.
    std::optional<std::string> launched(std::chrono::milliseconds timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // The script puts the file in place by a rename, so the first successful read has all
            // the arguments.
            if (auto text = readFile(launchedFile()))
                return *text;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    test::TempDir m_dir;
};

// Stands apart from HostDriver::frame() because some tests announce a length that differs from the
// bytes that follow.
std::string littleEndian(uint32_t n) {
    return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
            static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

}  // namespace

// One host answers all the cases in turn, which also shows that a refused message does not end it
// or shift the frames after it. Replies are compared as parsed values, so the order of their keys
// does not matter.
TEST_F(HostTest, RepliesToEveryMessageThatPostsNothing) {
    // Listens so that a wrongly sent wake would show up in app.lines() at the end.
    test::WakeListener app(socket());
    HostDriver host(env());
    struct Case {
        const char* message;
        const char* reply;
    };
    // A "type" that is absent or not a string is reported as an empty one, and types are matched
    // by case. One bad item refuses the whole "add": the good link beside the one without "url" is
    // not posted either.
    const std::vector<Case> cases = {
        {R"({"type":"ping"})", R"({"ok":true,"app":"Kesto","version":"0.1"})"},
        {R"({})", R"({"ok":false,"error":"unknown type "})"},
        {R"({"type":5})", R"({"ok":false,"error":"unknown type "})"},
        {R"({"type":null})", R"({"ok":false,"error":"unknown type "})"},
        {R"({"type":"PING"})", R"({"ok":false,"error":"unknown type PING"})"},
        {R"({"type":"add"})", R"({"ok":false,"error":"no items"})"},
        {R"({"type":"add","items":[]})", R"({"ok":false,"error":"no items"})"},
        {R"({"type":"add","items":"https://a.org/x"})", R"({"ok":false,"error":"no items"})"},
        {R"({"type":"add","items":5})", R"({"ok":false,"error":"no items"})"},
        {R"({"type":"add","items":null})", R"({"ok":false,"error":"no items"})"},
        {R"({"type":"add","items":{"url":"https://a.org/x"}})",
         R"({"ok":false,"error":"no items"})"},
        {R"({"type":"add","items":[{"url":"https://a.org/x"},{"pageUrl":"https://a.org/"}]})",
         R"({"ok":false,"error":"no items"})"},
        {R"({"type":"add","items":[{"url":"https://a.org/x","headers":{"A":5}}]})",
         R"({"ok":false,"error":"no items"})"},
        {R"({"type":"refreshed","id":5,"link":{"url":"https://a.org/x"}})", R"({"ok":false})"},
        {R"({"type":"refreshed","id":"ID","link":"https://a.org/x"})", R"({"ok":false})"},
        {R"({"type":"refreshed","id":"ID","link":{}})", R"({"ok":false})"},
        {R"({"type":"refreshed","link":{"url":"https://a.org/x"}})", R"({"ok":false})"},
        {R"({"type":"poll"})", R"({"ok":true,"tasks":[]})"},
    };
    for (const auto& c : cases) {
        host.sendFrame(c.message);
        auto reply = host.readReply();
        ASSERT_TRUE(reply) << c.message;
        EXPECT_EQ(*reply, Json::parse(c.reply)) << c.message;
    }
    host.closeInput();
    EXPECT_EQ(host.readToEnd(), "");
    EXPECT_EQ(host.waitForExit(), 0);
    EXPECT_EQ(inboxCount(), 0u);
    // Stronger than a count of 0: the host must not even create the folder.
    EXPECT_FALSE(fs::exists(spool() / "inbox"));
    EXPECT_TRUE(app.lines().empty());
    EXPECT_FALSE(fs::exists(launchedFile()));
}

// Two refusals are compared. The unknown type is logged just when KESTO_LOG names "intake" or
// "all", while the message that is no object is logged under each of the four settings.
TEST_F(HostTest, LogsRefusalsToStandardErrorAsKestoLogAsks) {
    struct Case {
        const char* kestoLog;
        bool infoShown;
    };
    const Case cases[] = {{"", false}, {"intake", true}, {"all", true}, {"net", false}};
    for (const Case& c : cases) {
        const fs::path errors = root() / "stderr.txt";
        auto environment = env();
        environment["KESTO_LOG"] = c.kestoLog;
        // The driver truncates the error file at each start, so a case sees just its own host's
        // lines although all share one path.
        HostDriver host(environment, {}, errors);
        host.sendFrame(R"({"type":"frobnicate"})");
        auto reply = host.readReply();
        ASSERT_TRUE(reply) << c.kestoLog;
        EXPECT_EQ(*reply, Json::parse(R"({"ok":false,"error":"unknown type frobnicate"})"));
        // Not an object: refused and the host ends.
        host.sendFrame("[1]");
        EXPECT_EQ(host.readToEnd(), "") << c.kestoLog;
        EXPECT_EQ(host.waitForExit(), 0);
        // Read after the exit, when nothing more can be added to the log.
        const std::string logged = readFile(errors).value_or("");
        EXPECT_EQ(logged.find("kesto-host: kesto.intake: refused a message of unknown type "
                              "\"frobnicate\"\n") != std::string::npos,
                  c.infoShown)
            << c.kestoLog << ":\n"
            << logged;
        EXPECT_NE(logged.find("kesto-host: kesto.intake: refused a message that is not a JSON "
                              "object (3 bytes); closing\n"),
                  std::string::npos)
            << c.kestoLog << ":\n"
            << logged;
    }
}

// Four messages are posted and each must send one wake. The requests are then taken from the spool
// and compared field by field, to show what the host keeps, converts and drops.
TEST_F(HostTest, PostsRequestsAndWakesTheRunningApplication) {
    test::WakeListener app(socket());
    HostDriver host(env());
    // The first link has a header value with a line break, the second a null "pageUrl", the third
    // an unknown key. None of these refuses the message; the count stays 3.
    host.sendFrame(R"({"type":"add","silent":true,"items":[
        {"url":"https://a.org/1.zip","pageUrl":"https://a.org/","fileName":"1.zip",
         "headers":{"Referer":"https://a.org/","X-Bad":"a\r\nb"},"kind":"file"},
        {"url":"https://a.org/2.zip","pageUrl":null},
        {"url":"https://a.org/3.zip","extra":1}]})");
    EXPECT_EQ(host.readReply(), Json::parse(R"({"ok":true,"count":3})"));
    // The wake is waited for by itself, since the reply and the wake come over different channels.
    ASSERT_TRUE(app.waitForLines(1));
    host.sendFrame(R"({"type":"add","silent":1,"items":[{"url":"https://b.org/"}]})");
    EXPECT_EQ(host.readReply(), Json::parse(R"({"ok":true,"count":1})"));
    host.sendFrame(R"({"type":"add","silent":"yes","items":[{"url":"https://c.org/"}]})");
    EXPECT_EQ(host.readReply(), Json::parse(R"({"ok":true,"count":1})"));
    host.sendFrame(R"({"type":"refreshed","id":"0C3F6A9E-1D0B-4E55-9D2B-7F3A4C1B2E10",
        "link":{"url":"https://a.org/new.zip","headers":{"Cookie":"k=v"}}})");
    EXPECT_EQ(host.readReply(), Json::parse(R"({"ok":true})"));
    ASSERT_TRUE(app.waitForLines(4));
    EXPECT_EQ(app.lines(), std::vector<std::string>(4, "kesto://inbox"));

    // The checks by index below rely on the requests coming back in the order they were posted.
    auto requests = Bridge::takeRequests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].kind, "add");
    EXPECT_EQ(requests[0].silent, true);
    ASSERT_TRUE(requests[0].items);
    ASSERT_EQ(requests[0].items->size(), 3u);
    const auto& first = (*requests[0].items)[0];
    // "X-Bad" is gone and "Referer" kept: a header with a line break in its value is dropped
    // alone, not with its link.
    EXPECT_EQ(
        first,
        (Bridge::Link{"https://a.org/1.zip", "https://a.org/", "1.zip",
                      std::map<std::string, std::string>{{"Referer", "https://a.org/"}}, "file"}));
    // The null "pageUrl" has become an absent one, not an empty string.
    EXPECT_EQ((*requests[0].items)[1], (Bridge::Link{"https://a.org/2.zip", {}, {}, {}, {}}));
    EXPECT_EQ((*requests[0].items)[2].url, "https://a.org/3.zip");
    // The number 1 is taken as true, but the string "yes" counts as no value given, which differs
    // from false.
    EXPECT_EQ(requests[1].silent, true);
    EXPECT_EQ(requests[2].silent, std::nullopt);
    EXPECT_EQ(requests[3],
              (Bridge::Request{"refreshed",
                               {},
                               "0C3F6A9E-1D0B-4E55-9D2B-7F3A4C1B2E10",
                               Bridge::Link{"https://a.org/new.zip",
                                            {},
                                            {},
                                            std::map<std::string, std::string>{{"Cookie", "k=v"}},
                                            {}},
                               {}}));
    EXPECT_FALSE(fs::exists(launchedFile()));
}

// Without a WakeListener nothing answers on the socket, so the host has to start the program
// itself.
TEST_F(HostTest, StartsTheApplicationDetachedWhenNoneListens) {
    HostDriver host(env());
    host.sendFrame(R"({"type":"add","items":[{"url":"https://a.org/1.zip"}]})");
    auto reply = host.readReply();
    EXPECT_EQ(reply, Json::parse(R"({"ok":true,"count":1})"));
    auto args = launched();
    ASSERT_TRUE(args);
    // The script writes one argument to a line, so this also proves that there were exactly two
    // and in which order.
    EXPECT_EQ(*args, "--background\nkesto://inbox\n");
    // Its own session, and nothing it prints reaches the browser's pipe.
    EXPECT_NE(std::stol(*readFile(root() / "session-of-app")), static_cast<long>(::getsid(0)));
    EXPECT_EQ(*readFile(root() / "stdout-of-app"), "/dev/null\n");
    host.closeInput();
    // The script's "noise-on-stdout" would turn up here if it had gone into the host's pipe.
    // Reaching the end also shows that the started program does not hold that pipe open.
    EXPECT_EQ(host.readToEnd(), "");
    EXPECT_EQ(host.waitForExit(), 0);
    EXPECT_EQ(inboxCount(), 1u);
}

TEST_F(HostTest, ARelativeSpoolFolderIsTakenFromTheWorkingFolder) {
    test::WakeListener app(socket());
    auto environment = env();
    environment["KESTO_HOME"] = "relative-spool";
    // The host runs in root(), while the test process stays in its own folder. The same relative
    // path would mean another place here, hence the absolute one given to Bridge below.
    HostDriver host(environment, root());
    host.sendFrame(R"({"type":"add","items":[{"url":"https://a.org/1.zip"}]})");
    EXPECT_EQ(host.readReply(), Json::parse(R"({"ok":true,"count":1})"));
    Bridge::setRoot(root() / "relative-spool");
    EXPECT_EQ(Bridge::takeRequests().size(), 1u);
}

// A regular file stands where the spool's parent folder should be, so creating the spool fails
// with "Not a directory". Both kinds of request must report that, and neither may wake or start
// the application, which would find nothing to fetch.
TEST_F(HostTest, ReportsAFailedPostWithoutWaking) {
    test::WakeListener app(socket());
    std::ofstream(root() / "plain") << "x";
    auto environment = env();
    environment["KESTO_HOME"] = (root() / "plain" / "spool").string();
    HostDriver host(environment);
    host.sendFrame(R"({"type":"add","items":[{"url":"https://a.org/1.zip"}]})");
    EXPECT_EQ(host.readReply(), Json::parse(R"({"ok":false,"error":"Not a directory"})"));
    // Sent to the same host, which must have outlived the first failure.
    host.sendFrame(R"({"type":"refreshed","id":"X","link":{"url":"https://a.org/1.zip"}})");
    EXPECT_EQ(host.readReply(), Json::parse(R"({"ok":false,"error":"Not a directory"})"));
    host.closeInput();
    EXPECT_EQ(host.waitForExit(), 0);
    EXPECT_TRUE(app.lines().empty());
    EXPECT_FALSE(fs::exists(launchedFile()));
}

// Each case gets a fresh host, because the input is expected to end it. The end must be orderly:
// status 0, nothing posted, and no reply except to a valid message that came earlier.
TEST_F(HostTest, EndsSilentlyOnFramesThatAreNotMessages) {
    struct Case {
        std::string name;
        std::string input;
        bool closeInput;  // false: the host must end without waiting for more
    };
    // Cases with false leave the pipe open, so the host must refuse on the length alone. 0x4000000
    // is one more than the largest length accepted, 0x3FFFFFF; 0x80000010 would be negative if
    // read as a signed number. Strings with NUL bytes need an explicit size, or they would stop at
    // the first one. The 24 is made of 15 bytes of ping, the NUL, 7 of "garbage" and the literal's
    // own closing NUL.
    const std::vector<Case> cases = {
        {"nothing", "", true},
        {"three bytes", std::string("\x05\x00\x00", 3), true},
        {"zero length", littleEndian(0) + R"({"type":"ping"})", false},
        {"one past the limit", littleEndian(0x4000000) + R"({"type":"ping"})", false},
        {"top bit set", littleEndian(0x80000010) + R"({"type":"ping"})", false},
        {"array", HostDriver::frame("[1,2]"), true},
        {"number", HostDriver::frame("5"), true},
        {"string", HostDriver::frame("\"ping\""), true},
        {"null", HostDriver::frame("null"), true},
        {"not json", HostDriver::frame("{type:ping}"), true},
        {"a ping with bytes behind a NUL",
         HostDriver::frame(std::string("{\"type\":\"ping\"}\0garbage", 24)), true},
        {"empty object then garbage", HostDriver::frame("{}") + HostDriver::frame("oops"), true},
        // The browser went before the whole message came: what came reads
        // as a message, but not as the one announced.
        {"an add cut short",
         littleEndian(200) + R"({"type":"add","items":[{"url":"http://127.0.0.1/a.zip"}]})", true},
    };
    for (const auto& c : cases) {
        HostDriver host(env());
        host.write(c.input);
        if (c.closeInput)
            host.closeInput();
        const std::string out = host.readToEnd(5s);
        auto status = host.waitForExit(5s);
        EXPECT_EQ(status, 0) << c.name;
        // The one case with output: "{}" is an object and gets its reply before "oops" ends the
        // host. The raw bytes are compared here, so the order of the keys counts, "error" before
        // "ok".
        if (c.name == "empty object then garbage") {
            EXPECT_EQ(out, HostDriver::frame(R"({"error":"unknown type ","ok":false})")) << c.name;
        } else {
            EXPECT_EQ(out, "") << c.name;
        }
    }
    // Covers all cases at once, since their hosts share one spool.
    EXPECT_EQ(inboxCount(), 0u);
}

// Pipes keep no message boundaries, so the host must find them by the announced length alone,
// whether a read brings two frames, a single byte or a part of a very large body.
TEST_F(HostTest, ReadsFramesHoweverTheyArrive) {
    // Two frames in one write are answered in order.
    {
        HostDriver host(env());
        host.write(HostDriver::frame(R"({"type":"ping"})") +
                   HostDriver::frame(R"({"type":"nope"})"));
        EXPECT_EQ(host.readReply(), Json::parse(R"({"ok":true,"app":"Kesto","version":"0.1"})"));
        EXPECT_EQ(host.readReply(), Json::parse(R"({"ok":false,"error":"unknown type nope"})"));
    }
    // A frame dribbled in byte by byte is one message.
    {
        HostDriver host(env());
        const std::string frame = HostDriver::frame(R"({"type":"ping"})");
        // The four length bytes are split up as well, so the header too must be put together from
        // several reads.
        for (char c : frame) {
            host.write(std::string_view(&c, 1));
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(host.readReply(), Json::parse(R"({"ok":true,"app":"Kesto","version":"0.1"})"));
    }
    // The largest length is accepted and its whole body read; the next read
    // ends the host.
    {
        HostDriver host(env());
        std::string body = R"({"type":"ping"})";
        // Spaces after the object keep it valid JSON while bringing the body to exactly 0x3FFFFFF,
        // or 67108863, bytes.
        body.resize(0x3FFFFFF, ' ');
        host.sendFrame(body);
        host.closeInput();
        // Had part of the padding been left unread, it would be taken for the next header. The
        // empty output and status 0 below are what a clean end of input gives.
        EXPECT_EQ(host.readReply(test::scaled(30s)),
                  Json::parse(R"({"ok":true,"app":"Kesto","version":"0.1"})"));
        EXPECT_EQ(host.readToEnd(), "");
        EXPECT_EQ(host.waitForExit(), 0);
    }
    // A body with trailing blanks inside its announced length is still one object.
    {
        HostDriver host(env());
        host.sendFrame("  {\"type\":\"ping\"}  \n");
        EXPECT_EQ(host.readReply(), Json::parse(R"({"ok":true,"app":"Kesto","version":"0.1"})"));
    }
}

TEST_F(HostTest, PollRepliesStayUnderTheBrowsersLimit) {
    // 30 tasks of about 50 kB: 1.5 MB in all, more than one reply may carry.
    std::vector<Bridge::Task> written;
    // Each task differs in id, page, time and mostly in its letter, so the final comparison would
    // notice one that was lost, repeated, mixed up or out of order.
    for (int i = 0; i < 30; ++i) {
        Bridge::Task task{"refresh", "ID-" + std::to_string(i),
                          "https://p.org/" + std::to_string(i),
                          std::string(50'000, static_cast<char>('a' + i % 26)), 1000 + i};
        written.push_back(task);
        ASSERT_TRUE(Bridge::postTask(task));
    }
    HostDriver host(env());
    std::vector<Bridge::Task> received;
    int polls = 0;
    // Ten rounds are a bound in case the tasks never run out. The break comes before the
    // increment, so polls counts just the replies that carried tasks.
    for (; polls < 10; ++polls) {
        host.sendFrame(R"({"type":"poll"})");
        auto text = host.readReplyText();
        ASSERT_TRUE(text);
        // Twenty texts of 50000 bytes already fill this limit without the JSON around them, so one
        // reply holds 19 tasks at most and 30 need at least two.
        EXPECT_LE(text->size(), 1'000'000u);
        auto reply = parseJson(*text);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["ok"], true);
        if ((*reply)["tasks"].empty())
            break;
        for (const auto& t : (*reply)["tasks"])
            received.push_back(*Bridge::Task::fromJson(t));
    }
    EXPECT_EQ(polls, 2);  // two replies carry everything, the third is empty
    EXPECT_EQ(received, written);
}

// A browser may hand over an "add" of tens of megabytes. Many short links
// are the costly shape for a document tree (one map per link); the host
// must stay within a few times the frame and well under two seconds.
static double threadSeconds() {
    // Counts the processor time of the calling thread alone, so time spent waiting for the host or
    // the disk is left out.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Sends one huge "add", then checks three things: the reply's count, the host's peak memory and
// processor time, and the posted record, which is read back link by link.
TEST_F(HostTest, ALargeAddCostsAFewTimesItsSizeInMemory) {
    test::WakeListener app(socket());
    // At about 34 bytes a link this makes some 1.7 million links. The memory bound below then
    // comes to about 232 MB.
    constexpr size_t frameBytes = 58'000'000;
    std::string body = R"({"type":"add","silent":true,"items":[)";
    size_t links = 0;
    while (body.size() < frameBytes) {
        // Links are numbered from 0, so the last one is links - 1, which the check of the final
        // URL relies on.
        if (links > 0)
            body += ',';
        body += R"({"url":"https://a.test/f)" + std::to_string(links) + R"("})";
        ++links;
    }
    body += "]}";
    ASSERT_LE(body.size(), size_t(0x3FFFFFF));  // within the frame limit

    HostDriver host(env());
    const auto start = std::chrono::steady_clock::now();
    host.sendFrame(body);
    const auto reply = host.readReply(test::scaled(60s));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"ok", true}, {"count", links}}));
    host.closeInput();
    // Has to come before usage(), which waitForExit() fills in when it reaps the host.
    ASSERT_EQ(host.waitForExit(test::scaled(30s)), 0);
    const auto used = host.usage();
    ASSERT_TRUE(used);
    std::printf(
        "add of %zu bytes, %zu links: %.2f s to the reply, %.2f s of processor, %zu MB "
        "at most\n",
        body.size(), links, seconds, used->cpuSeconds, used->peakBytes >> 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' own bookkeeping outweighs the host's; only the plain
    // build says what the host costs.
    EXPECT_LE(used->peakBytes, 4 * body.size());
#endif

    // All of it reached the application, in order. Read with the streaming
    // reader: a document tree of it would cost this test a gigabyte.
    const double readStart = threadSeconds();
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(spool() / "inbox"))
        files.push_back(entry.path());
    // The whole batch must be one record, not a file for each link.
    ASSERT_EQ(files.size(), 1u);
    const auto record = readFile(files[0], size_t(1) << 30);
    ASSERT_TRUE(record);
    JsonReader reader(*record);
    std::string key;
    size_t listed = 0;
    std::optional<Bridge::Link> last;
    ASSERT_TRUE(reader.beginObject());
    // The keys may come in any order. A value that is not wanted has to be skipped before the next
    // key can be read.
    while (reader.nextKey(key)) {
        if (key != "items") {
            reader.skipValue();
            continue;
        }
        ASSERT_TRUE(reader.beginArray());
        while (reader.nextElement()) {
            // Just the latest link is kept, so memory does not grow with the list. The count and
            // the last URL together stand for the rest.
            last = Bridge::Link::read(reader);
            ASSERT_TRUE(last);
            ++listed;
        }
    }
    // Checked after the loops, so that a record that breaks off is not taken for a shorter list.
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(listed, links);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->url, "https://a.test/f" + std::to_string(links - 1));

    // The host reads the links once and writes them once, so its processor
    // time is a small multiple of reading them back here, on the same busy
    // or quiet machine; work per link that grows with the batch is not.
    const double readBack = threadSeconds() - readStart;
    std::printf("reading the links back: %.2f s of processor; the host took %.1f times that\n",
                readBack, used->cpuSeconds / readBack);
    // If reading back takes 0.5 s, the host may use up to 3 s. A ratio is used because a fixed
    // time would depend on the machine.
    EXPECT_LT(used->cpuSeconds, 6 * readBack);
}

}  // namespace kesto
