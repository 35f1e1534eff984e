#include "core/intake/hand_over.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/support/socket_io.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

using namespace std::string_literals;
using HandOver::Reader;
using HandOver::Request;

// Whatever bytes a link holds, the request comes out as it went in, also
// when the stream arrives one byte at a time.
TEST(HandOver, RequestsKeepEveryByteOfTheirArgument) {
    const std::vector<Request> requests = {
        {"open", "http://a.org/f\npause-all"},
        {"add", "x\0raise\n5:raise,"s},
        {"open", ""},
        {"raise", std::nullopt},
        {"status", std::nullopt},
        {"add", std::string(HandOver::kMaxArgument, 'a')},
    };
    std::string stream;
    for (const Request& request : requests)
        stream += HandOver::encode(request);
    Reader reader;
    std::vector<Request> read;
    for (const char byte : stream) {
        reader.feed(std::string_view(&byte, 1));
        auto payload = reader.next();
        ASSERT_TRUE(payload.has_value());
        if (*payload) {
            auto request = HandOver::parseRequest(**payload);
            ASSERT_TRUE(request) << **payload;
            read.push_back(*request);
        }
    }
    EXPECT_EQ(read, requests);
    EXPECT_TRUE(reader.empty());
}

TEST(HandOver, ReaderRefusesWhatItCannotFollow) {
    struct Case {
        std::string stream;
        std::optional<Reader::Error> error;  // none: waits for more
    };
    const std::vector<Case> cases = {
        {"pause-all\n", Reader::Error::malformed},
        {"5 raise,", Reader::Error::malformed},
        {"05:raise,", Reader::Error::malformed},
        {"5:raise;", Reader::Error::malformed},
        {":", Reader::Error::malformed},
        {"1234567890", Reader::Error::malformed},
        // Refused on its length alone, before any of the payload is sent.
        {std::to_string(HandOver::kMaxPayload + 1) + ":", Reader::Error::tooLong},
        {std::to_string(HandOver::kMaxPayload) + ":", std::nullopt},
        {"12", std::nullopt},
        {"5:rai", std::nullopt},
    };
    for (const Case& c : cases) {
        Reader reader;
        reader.feed(c.stream);
        auto next = reader.next();
        if (c.error) {
            ASSERT_FALSE(next.has_value()) << c.stream;
            EXPECT_EQ(next.error(), *c.error) << c.stream;
        } else {
            ASSERT_TRUE(next.has_value()) << c.stream;
            EXPECT_FALSE(*next) << c.stream;
        }
    }
}

TEST(HandOver, OnlyKnownCommandsWithTheirArguments) {
    struct Case {
        std::string payload;
        bool known;
    };
    const std::vector<Case> cases = {
        {"open\0http://a.org/"s, true}, {"add\0"s, true},   {"pause-all", true}, {"open", false},
        {"raise\0now"s, false},         {"quit\0"s, false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HandOver::parseRequest(c.payload).has_value(), c.known) << c.payload;

    EXPECT_EQ(HandOver::parseAnswer("2\0Đã có"s), (HandOver::Answer{2, "Đã có"}));
    EXPECT_FALSE(HandOver::parseAnswer("0 done"));
}

TEST(HandOver, ControlCharacters) {
    struct Case {
        std::string text;
        bool control;
    };
    const std::vector<Case> cases = {
        {"http://a.org/tệp%0A.zip?q=1 2", false},
        {"http://a.org/\n", true},
        {"http://a.org/\r", true},
        {"http://a.org/\t", true},
        {"http://a.org/\0"s, true},
        {"http://a.org/\x7f", true},
        {"http://a.org/\xc2\x85", true},   // NEL
        {"http://a.org/\xc2\xa0", false},  // no-break space
    };
    for (const Case& c : cases)
        EXPECT_EQ(HandOver::hasControlCharacter(c.text), c.control) << c.text;
}

int listenOn(const std::filesystem::path& path, int backlog) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

// The first connection to `listener` within five seconds; -1 without one.
int acceptWithin(int listener) {
    pollfd wait{listener, POLLIN, 0};
    if (::poll(&wait, 1, 5000) != 1)
        return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// An application of the earlier kind read one command per line and stopped
// reading after the first verb, which it answered with "CODE TEXT\n". A
// newer client must fail there without any of its link running as a command.
TEST(HandOver, AnOlderApplicationRunsNothingOfANewerClient) {
    test::TempDir dir;
    const auto path = dir.path() / "app.sock";
    const int listener = listenOn(path, 4);
    ASSERT_GE(listener, 0);
    std::vector<std::string> ran;
    std::thread older([&] {
        const int client = acceptWithin(listener);
        if (client < 0)
            return;
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const size_t newline = buffer.find('\n');
            if (newline != std::string::npos) {
                const std::string line = buffer.substr(0, newline);
                ran.push_back(line);
                const std::string word = line.substr(0, line.find(' '));
                if (word == "add" || word == "pause-all" || word == "resume-all" ||
                    word == "status") {
                    writeAll(client, "0 Không có tệp nào đang tải.\n");
                    break;
                }
                buffer.erase(0, newline + 1);
                continue;
            }
            pollfd more{client, POLLIN, 0};
            if (::poll(&more, 1, 5000) != 1)
                break;
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<size_t>(n));
        }
        ::close(client);
    });
    auto answers = HandOver::exchange(
        path, {{"open", "http://a.org/f\npause-all"}, {"pause-all", std::nullopt}},
        std::chrono::seconds(5));
    older.join();
    ::close(listener);
    ASSERT_FALSE(answers.has_value());
    EXPECT_EQ(answers.error(), HandOver::Failure::notUnderstood);
    EXPECT_EQ(ran, std::vector<std::string>{"status kesto/2"});
}

// An application that is there but stops answering (stopped, busy for good,
// its listen queue full) is told apart from one that is not running: a
// caller must not start a second one for it. The answers that did come are
// kept, so the caller can say how many of its links were taken.
TEST(HandOver, AnApplicationThatStopsAnsweringIsTimedOutNotMissing) {
    test::TempDir dir;
    const auto path = dir.path() / "app.sock";
    const int listener = listenOn(path, 4);
    ASSERT_GE(listener, 0);
    // Answers the first two requests, then says nothing until the client
    // has gone.
    std::thread silent([&] {
        const int client = acceptWithin(listener);
        if (client < 0)
            return;
        std::string buffer;
        char chunk[4096];
        size_t answered = 0;
        Reader reader;
        bool greeted = false;
        for (;;) {
            pollfd more{client, POLLIN, 0};
            if (::poll(&more, 1, 5000) != 1)
                break;
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                // Everything is in; the silence goes on past the client's
                // time-out.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                break;
            }
            std::string_view bytes(chunk, static_cast<size_t>(n));
            if (!greeted) {
                bytes.remove_prefix(HandOver::kGreeting.size());
                greeted = true;
            }
            reader.feed(bytes);
            while (auto payload = reader.next()) {
                if (!*payload)
                    break;
                if (answered++ < 2)
                    writeAll(client, HandOver::encode(HandOver::Answer{0, ""}));
            }
        }
        ::close(client);
    });
    std::vector<HandOver::Answer> before;
    const std::vector<Request> requests(4, Request{"open", "http://127.0.0.1/a.bin"});
    auto answers = HandOver::exchange(path, requests, std::chrono::milliseconds(300), &before);
    silent.join();
    ::close(listener);
    ASSERT_FALSE(answers.has_value());
    EXPECT_EQ(answers.error(), HandOver::Failure::timedOut);
    EXPECT_EQ(before.size(), 2u);

    // A queue that stays full: the connection is not taken within the
    // client's time-out, though something listens.
    const int full = listenOn(path.parent_path() / "full.sock", 0);
    ASSERT_GE(full, 0);
    std::vector<int> waiting;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = (path.parent_path() / "full.sock").string();
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        waiting.push_back(fd);
    }
    auto queued = HandOver::exchange(path.parent_path() / "full.sock", {{"status", std::nullopt}},
                                     std::chrono::milliseconds(300));
    for (const int fd : waiting)
        ::close(fd);
    ::close(full);
    ASSERT_FALSE(queued.has_value());
    EXPECT_EQ(queued.error(), HandOver::Failure::timedOut);
}

TEST(HandOver, NobodyListening) {
    test::TempDir dir;
    auto answers = HandOver::exchange(dir.path() / "app.sock", {{"raise", std::nullopt}},
                                      std::chrono::seconds(1));
    ASSERT_FALSE(answers.has_value());
    EXPECT_EQ(answers.error(), HandOver::Failure::noListener);
}

}  // namespace
}  // namespace kesto
