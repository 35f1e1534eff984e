#include "core/engine/link_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/engine/probe_session.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/support/event_loop.h"
#include "core/support/manual_loop.h"
#include "core/support/user_defaults.h"
#include "support/fault_server.h"
#include "support/manager_parts.h"
#include "support/scripted_engine.h"

// Resources and faults name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kesto {
namespace {

using namespace std::chrono_literals;

// A manager over the executor `loop`, with scripted downloaders and the
// scripted prober or, unless `scripted`, the manager's own.
template <class Loop>
struct Harness : test::ManagerParts<Loop> {
    ItemStore store{this->dir.path() / "items.json"};
    std::unique_ptr<DownloadManager> manager;
    ScopedLanguage language{Language::english};

    // What the batch told, in the order it told it.
    std::vector<std::pair<size_t, AddResult>> results;
    int done = 0;

    explicit Harness(bool scripted) {
        DownloadManager::Services services = this->services();
        if (!scripted) {
            services.prober = nullptr;  // the manager's own
        }
        manager = std::make_unique<DownloadManager>(this->loop, store, this->settings(), false,
                                                    std::move(services));
    }

    void run(const std::vector<std::string>& links, size_t width = LinkBatch::maxProbing) {
        std::vector<AddRequest> batch;
        for (const std::string& link : links) {
            batch.emplace_back(*Url::parse(link));
        }
        LinkBatch::run(
            this->loop, *manager, std::move(batch),
            [this](size_t index, const AddResult& result) { results.emplace_back(index, result); },
            [this] { ++done; }, width);
    }

    std::vector<std::string> listed() const {
        std::vector<std::string> links;
        for (const DownloadItem& item : manager->items()) {
            links.push_back(item.url.string());
        }
        return links;
    }
};

std::vector<std::string> numbered(const std::string& base, size_t count) {
    std::vector<std::string> links;
    for (size_t n = 0; n < count; ++n) {
        links.push_back(base + "/f" + std::to_string(n) + ".bin");
    }
    return links;
}

TEST(LinkBatch, ProbesAtMostEightAtOnceAndKeepsTheGivenOrder) {
    Harness<ManualLoop> h(true);
    const auto links = numbered("http://127.0.0.1:1", 20);
    h.run(links);
    h.loop.runPending();

    // Answers come in a scrambled order; each round answers the newest open
    // probe first, so results keep arriving before earlier ones.
    size_t answered = 0;
    std::vector<bool> open;
    size_t mostOpen = 0;
    while (h.done == 0) {
        open.resize(h.prober->calls.size(), true);
        const auto openCount = static_cast<size_t>(std::count(open.begin(), open.end(), true));
        mostOpen = std::max(mostOpen, openCount);
        ASSERT_GT(openCount, 0u) << "the batch stalled";
        const size_t newest = static_cast<size_t>(
            std::distance(open.begin(), std::find(open.rbegin(), open.rend(), true).base()) - 1);
        open[newest] = false;
        if (newest % 5 == 3) {
            h.prober->answer(newest, std::unexpected(ProbeError::http(404).asTransferError()));
        } else {
            h.prober->succeed(newest, test::probed(100, "f" + std::to_string(newest) + ".bin"));
        }
        ++answered;
        h.loop.runPending();
    }

    EXPECT_EQ(mostOpen, LinkBatch::maxProbing);
    EXPECT_EQ(answered, links.size());
    EXPECT_EQ(h.listed(), links);
    ASSERT_EQ(h.results.size(), links.size());
    for (size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(h.results[i].first, i);
        const auto expected = i % 5 == 3 ? AddResult::Kind::failed : AddResult::Kind::added;
        EXPECT_EQ(h.results[i].second.kind, expected) << i;
        // The result is the one of the link at that place.
        if (expected == AddResult::Kind::added) {
            EXPECT_EQ(h.manager->find(*h.results[i].second.id)->url.string(), links[i]);
        }
    }
    EXPECT_EQ(h.done, 1);
}

TEST(LinkBatch, ResultsWaitForEveryEarlierLink) {
    Harness<ManualLoop> h(true);
    h.run(numbered("http://127.0.0.1:1", 3), 2);
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 2u);
    h.prober->succeed(1, test::probed(1, "b.bin"));
    h.loop.runPending();
    // The second is in, but the first is not: nothing is told yet, and only
    // the freed place starts the third.
    EXPECT_TRUE(h.results.empty());
    ASSERT_EQ(h.prober->calls.size(), 3u);
    h.prober->succeed(2, test::probed(1, "c.bin"));
    h.loop.runPending();
    EXPECT_TRUE(h.results.empty());
    EXPECT_EQ(h.done, 0);
    h.prober->succeed(0, test::probed(1, "a.bin"));
    h.loop.runPending();
    ASSERT_EQ(h.results.size(), 3u);
    EXPECT_EQ(h.results[0].first, 0u);
    EXPECT_EQ(h.results[2].first, 2u);
    EXPECT_EQ(h.done, 1);
}

TEST(LinkBatch, AnUnreachableServerIsAskedOncePerBatch) {
    Harness<ManualLoop> h(true);
    // Links to a dead server, with one to another server among them.
    std::vector<std::string> links = numbered("http://127.0.0.1:1", 12);
    links.insert(links.begin() + 9, "http://127.0.0.2:8080/other.bin");
    h.run(links, 2);
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 2u);
    const auto refused = TransferError::url(UrlError::cannotConnectToHost, links[0]);
    // A link's own failure (a 404) says nothing about its server.
    h.prober->answer(0, std::unexpected(ProbeError::http(404).asTransferError()));
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 3u);
    h.prober->answer(1, std::unexpected(refused));
    h.loop.runPending();
    // Link 2 was already asking; links 3 to 8 fail without a request, the
    // other server is asked.
    ASSERT_EQ(h.prober->calls.size(), 4u);
    EXPECT_EQ(h.prober->calls[3].url.string(), links[9]);
    ASSERT_EQ(h.results.size(), 2u);
    // One that was already asking gets an answer, even a refusal of its
    // own: the server is up, and is asked again.
    h.prober->answer(2, std::unexpected(ProbeError::http(404).asTransferError()));
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 5u);
    EXPECT_EQ(h.prober->calls[4].url.string(), links[10]);
    h.prober->succeed(3, test::probed(1, "other.bin"));
    h.prober->answer(4, std::unexpected(refused));
    h.loop.runPending();
    // The last one follows the newest word on its server.
    EXPECT_EQ(h.prober->calls.size(), 5u);
    ASSERT_EQ(h.done, 1);

    const std::string message = h.results[1].second.message;
    for (const auto& [index, result] : h.results) {
        if (index == 0 || index == 2) {
            EXPECT_NE(result.message, message);
        } else if (index == 9) {
            EXPECT_EQ(result.kind, AddResult::Kind::added) << index;
        } else {
            EXPECT_EQ(result.kind, AddResult::Kind::failed) << index;
            EXPECT_EQ(result.message, message) << index;
            // A failure taken from the server's earlier answer is kept as a
            // network failure like the one it stands for.
            const DownloadItem& item = h.manager->items()[index];
            EXPECT_EQ(item.url.string(), links[index]);
            EXPECT_EQ(item.state, DownloadState::failed);
            EXPECT_TRUE(item.networkFailure) << index;
        }
    }
}

TEST(LinkBatch, EndsQuietlyWhenTheManagerGoes) {
    Harness<ManualLoop> h(true);
    h.run(numbered("http://127.0.0.1:1", 20));
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 8u);
    h.prober->succeed(0, test::probed(1, "f0.bin"));
    h.manager.reset();
    h.loop.runPending();
    EXPECT_EQ(h.prober->calls.size(), 8u);
    EXPECT_EQ(h.done, 0);

    Harness<ManualLoop> empty(true);
    empty.run({});
    EXPECT_EQ(empty.done, 1);
}

// With the real prober against the tests' loopback server: answers that come
// back in reverse order still list and report the links in the given order,
// and never more than eight probes are out at once. A probe counts as out from
// its request's arrival until its answer is handed over for sending, so the
// client cannot hear the answer, and start another, before it stops counting;
// the server's own count ends later, when its thread next runs, which on a
// loaded machine can be after the next probe arrived.
TEST(LinkBatchLive, OrderHoldsWhateverOrderTheServerAnswersIn) {
    // Declared before the server, whose threads run the handlers that use them.
    std::mutex mutex;
    int out = 0;
    int mostOut = 0;
    test::FaultServer server;
    Harness<EventLoop> h(false);
    std::vector<std::string> links;
    constexpr int count = 24;
    for (int n = 0; n < count; ++n) {
        const std::string path = "/f" + std::to_string(n) + ".bin";
        // Earlier links answer later.
        const auto delay = std::chrono::milliseconds(10 * (count - n));
        server.setHandler(path, [&, delay](const test::RecordedRequest&) {
            {
                std::lock_guard lock(mutex);
                mostOut = std::max(mostOut, ++out);
            }
            std::this_thread::sleep_for(delay);
            std::lock_guard lock(mutex);
            --out;
            return test::Reply{.body = std::string(100, 'x')};
        });
        links.push_back(server.url(path));
    }
    h.run(links);
    ASSERT_TRUE(h.loop.runUntil([&] { return h.done == 1; }, 20s));
    EXPECT_EQ(h.listed(), links);
    ASSERT_EQ(h.results.size(), links.size());
    for (size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(h.results[i].first, i);
        EXPECT_EQ(h.results[i].second.kind, AddResult::Kind::added) << h.results[i].second.message;
    }
    std::lock_guard lock(mutex);
    EXPECT_GT(mostOut, 1);
    EXPECT_LE(mostOut, static_cast<int>(LinkBatch::maxProbing));
}

}  // namespace
}  // namespace kesto
