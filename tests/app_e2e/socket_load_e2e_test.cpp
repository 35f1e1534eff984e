// The real kesto program's socket under load: callers waiting for slow
// answers, an application that stops answering, long hand-overs.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "app_sandbox.h"
#include "core/intake/hand_over.h"
#include "core/support/socket_io.h"
#include "support/time_scale.h"

namespace kesto {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AppSandbox;

namespace {

// A loopback HTTP server that takes every connection and never answers: a
// probe of its links waits out its whole time-out.
class SilentServer {
  public:
    SilentServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes connections for the queue: none is accepted,
        // and none is refused.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 4096) != 0)
            throw std::runtime_error("no silent server");
        socklen_t size = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

  private:
    int m_fd = -1;
    int m_port = 0;
};

std::set<std::string> listedLinks(const AppSandbox& sandbox) {
    std::set<std::string> links;
    for (const auto& item : sandbox.items())
        links.insert(item.value("url", ""));
    return links;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `kesto ARGS` started side by side with others, its standard error kept.
struct Caller {
    Caller(const AppSandbox& sandbox, const std::string& name, std::vector<std::string> arguments)
        : errors(sandbox.root() / (name + ".err")) {
        arguments.insert(arguments.begin(), {"/bin/sh", "-c", "e=$1; shift; exec \"$@\" 2>\"$e\"",
                                             "sh", errors.string(), KESTO_APP_PATH});
        process = std::make_unique<test::ChildProcess>(arguments, sandbox.environment(),
                                                       sandbox.root() / (name + ".log"));
    }
    fs::path errors;
    std::unique_ptr<test::ChildProcess> process;
};

// What stands in for a running application: holds the instance lock with
// this process's id and listens on the socket; answers the first `answered`
// requests of the first connection and then nothing, until the client goes.
class MuteInstance {
  public:
    MuteInstance(const AppSandbox& sandbox, size_t answered) : m_answered(answered) {
        const fs::path folder = sandbox.socket().parent_path();
        fs::create_directories(folder);
        fs::permissions(sandbox.runtime(), fs::perms::owner_all);
        fs::permissions(folder, fs::perms::owner_all);
        m_lock = ::open((folder / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lock < 0 || ::flock(m_lock, LOCK_EX | LOCK_NB) != 0)
            throw std::runtime_error("no lock");
        const std::string pid = std::to_string(::getpid()) + "\n";
        [[maybe_unused]] ssize_t written = ::write(m_lock, pid.data(), pid.size());
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = sandbox.socket().string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0)
            throw std::runtime_error("no listener");
        m_thread = std::thread([this] { serve(); });
    }
    ~MuteInstance() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
        ::close(m_lock);
    }

  private:
    void serve() {
        int client = -1;
        HandOver::Reader reader;
        std::string greeting;
        size_t seen = 0;
        bool ended = false;
        while (!m_stop) {
            // Once the client has sent everything, silence until it goes.
            if (ended) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            pollfd wait{client < 0 ? m_listener : client, POLLIN, 0};
            if (::poll(&wait, 1, 100) != 1)
                continue;
            if (client < 0) {
                client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ended = true;
                continue;
            }
            std::string_view bytes(chunk, static_cast<size_t>(n));
            const size_t part =
                std::min(bytes.size(), HandOver::kGreeting.size() - greeting.size());
            greeting.append(bytes.substr(0, part));
            bytes.remove_prefix(part);
            reader.feed(bytes);
            while (auto payload = reader.next()) {
                if (!*payload)
                    break;
                if (seen++ < m_answered)
                    writeAll(client, HandOver::encode(HandOver::Answer{HandOver::done, ""}));
            }
        }
        if (client >= 0)
            ::close(client);
    }

    size_t m_answered;
    int m_lock = -1;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

// Adds wait for their links' probes, which on a server that never answers
// take minutes. However many wait, a status is answered at once, a link or
// a "kesto:" link handed over meanwhile is listed within seconds, and no
// caller takes the busy instance for a missing one.
TEST(KestoSocketLoad, AddsWaitingOnASilentServerKeepNoCallerOut) {
    AppSandbox sandbox;
    SilentServer silent;
    test::ChildProcess& app = sandbox.start();
    const size_t pending = 90;
    std::vector<std::unique_ptr<Caller>> adds;
    for (size_t i = 0; i < pending; ++i)
        adds.push_back(std::make_unique<Caller>(
            sandbox, "add-" + std::to_string(i),
            std::vector<std::string>{"add", silent.url("/f" + std::to_string(i) + ".bin")}));
    // Every add is in, and waits for its probe.
    const std::string allIn = "Đang tải " + std::to_string(pending) + " tệp";
    std::string said;
    EXPECT_TRUE(test::waitFor(
        [&] {
            const auto answers =
                HandOver::exchange(sandbox.socket(), {{"status", std::nullopt}}, 10s);
            said = answers ? answers->front().text : "no answer";
            return said.starts_with(allIn);
        },
        30s))
        << said;

    const auto started = std::chrono::steady_clock::now();
    const auto answers = HandOver::exchange(sandbox.socket(), {{"status", std::nullopt}}, 10s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answers) << "beside " << pending << " adds";
    EXPECT_LT(took, test::scaled(1s))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(answers->front().text.starts_with("Đang tải ")) << answers->front().text;
    const auto status = sandbox.run({"status"}, 30s);
    EXPECT_EQ(status.status, 0) << status.errors;

    const struct {
        std::string handed;
        std::string listed;
    } handOvers[] = {
        {silent.url("/handed.bin"), silent.url("/handed.bin")},
        {"kesto://add?url=" + silent.url("/scheme.bin"), silent.url("/scheme.bin")},
    };
    for (const auto& h : handOvers) {
        const auto from = std::chrono::steady_clock::now();
        const auto handed = sandbox.run({h.handed}, 30s);
        EXPECT_EQ(handed.status, 0) << h.handed << ": " << handed.errors;
        test::waitFor([&] { return listedLinks(sandbox).contains(h.listed); }, 30s);
        const auto took = std::chrono::steady_clock::now() - from;
        EXPECT_TRUE(listedLinks(sandbox).contains(h.listed)) << h.handed;
        EXPECT_LT(took, test::scaled(5s))
            << h.handed << ": listed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    // The instance that started is the one that answers: none was started
    // beside it.
    EXPECT_EQ(sandbox.lockHolder(), app.pid());
    for (auto& add : adds)
        add->process->stop(1s);
}

// A stopped application answers nothing until it is let go on: every verb
// and hand-over says so at once and fails, rather than waiting out its
// time-out (two minutes for an add) or starting another instance.
TEST(KestoSocketLoad, EveryCallerGivesUpAtOnceOnAStoppedApplication) {
    AppSandbox sandbox;
    test::ChildProcess& app = sandbox.start();
    app.signal(SIGSTOP);
    const std::vector<std::vector<std::string>> calls = {
        {"add", "http://127.0.0.1:1/a.bin"},
        {"quit"},
        {"status"},
        {"http://127.0.0.1:1/b.bin"},
    };
    std::vector<std::unique_ptr<Caller>> callers;
    for (size_t i = 0; i < calls.size(); ++i)
        callers.push_back(std::make_unique<Caller>(sandbox, "call-" + std::to_string(i), calls[i]));
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto status = callers[i]->process->waitForExit(30s);
        const std::string errors = readFile(callers[i]->errors);
        EXPECT_EQ(status, 1) << calls[i][0];
        EXPECT_NE(errors.find("Mirelund không trả lời."), std::string::npos)
            << calls[i][0] << ": " << errors;
        EXPECT_NE(errors.find(std::to_string(app.pid())), std::string::npos)
            << calls[i][0] << ": " << errors;
    }
    // Well short of any verb's own wait (15 s for a status, two minutes for
    // an add); the rest is four clients starting on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(10s));
    app.signal(SIGCONT);
    EXPECT_EQ(sandbox.lockHolder(), app.pid());
}

// An application that holds the lock but stops answering partway through a
// hand-over (busy for good): the call ends within its bound, fails, and says
// how many of its links were taken, so the rest can be handed over again.
TEST(KestoSocketLoad, AHandOverCutShortNamesTheLinksTaken) {
    AppSandbox sandbox;
    MuteInstance mute(sandbox, 3);
    std::vector<std::string> links;
    for (int i = 0; i < 5; ++i)
        links.push_back("http://127.0.0.1:1/l" + std::to_string(i) + ".bin");
    const auto started = std::chrono::steady_clock::now();
    const auto handed = sandbox.run(links, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(15s));
    EXPECT_EQ(handed.status, 1);
    EXPECT_NE(handed.errors.find("Mirelund không trả lời. Đã nhận 3 trong 5 link."),
              std::string::npos)
        << handed.errors;
}

}  // namespace kesto
