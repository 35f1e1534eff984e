#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/engine/curl_network_hooks.h"
#include "core/engine/curl_transport.h"
#include "support/fault_server.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;

// The threads that closed the connections of the requests made meanwhile.
struct Closers {
    Closers() {
        curl::setNetworkHooks({.applyProxy =
                                   [this](void* easy) {
                                       curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &close);
                                       curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
                                   },
                               .authorize = {}});
    }
    ~Closers() { curl::setNetworkHooks({}); }

    static int close(void* data, curl_socket_t socket) {
        auto* self = static_cast<Closers*>(data);
        std::lock_guard lock(self->mutex);
        self->threads.push_back(std::this_thread::get_id());
        return ::close(socket);
    }

    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

struct Ended : TransferDelegate {
    bool transferResponse(uint64_t, const ResponseHead&) override { return true; }
    void transferData(uint64_t, std::span<const char>) override {}
    void transferEnded(uint64_t, std::optional<TransferError> error) override {
        failed = error.has_value();
        ended = true;
    }
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};
};

// A download's connection, kept open by the server after its answer, is
// closed on the loop's thread as soon as the download's transport goes, not
// on the thread that lets it go (the main thread, once per download) and not
// only when the loop ends.
TEST(CurlTransport, ClosesItsKeptConnectionsOnTheLoopAsItGoes) {
    test::FaultServer server;
    server.addResource("/a.bin", std::string(4096, 'a'));
    Closers closers;
    TransferLoop loop;
    auto ended = std::make_shared<Ended>();
    auto transport = std::make_unique<CurlTransport>(loop, CurlTransport::Options{});
    const TransferRequest request{*Url::parse(server.url("/a.bin")), {}, false};
    transport->queue().post([&] {
        transport->setDelegate(ended);
        transport->begin(request, false);
    });
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!ended->ended && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(ended->ended);
    EXPECT_FALSE(ended->failed);
    {
        std::lock_guard lock(closers.mutex);
        ASSERT_TRUE(closers.threads.empty()) << "the server keeps the connection open";
    }
    transport.reset();
    const auto closeLimit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < closeLimit) {
        {
            std::lock_guard lock(closers.mutex);
            if (!closers.threads.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(closers.mutex);
    ASSERT_EQ(closers.threads.size(), 1u);
    EXPECT_NE(closers.threads.front(), std::this_thread::get_id());
}

// The thread that lets a transport go (the main thread, once per download)
// never waits for the loop to end its turn.
TEST(CurlTransport, LettingGoNeverWaitsForTheLoopsTurn) {
    TransferLoop loop;
    auto transport = std::make_unique<CurlTransport>(loop, CurlTransport::Options{});
    std::atomic<bool> inTurn{false};
    transport->queue().post([&] {
        inTurn = true;
        std::this_thread::sleep_for(1s);
    });
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!inTurn && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(inTurn);
    const auto before = std::chrono::steady_clock::now();
    transport.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

}  // namespace
}  // namespace kesto
