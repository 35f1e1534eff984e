// Who holds the download slots: the manager with its real item downloaders
// on virtual time, over links whose hosts answer as each test says.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/engine/item_downloader.h"
#include "core/engine/part_claims.h"
#include "support/manager_harness.h"

namespace kesto {
namespace {

using namespace test;

// The items the manager shows as waiting out a back-off.
std::set<Uuid> retrying(const DownloadManager& manager) {
    std::set<Uuid> items;
    for (const auto& [id, live] : manager.live()) {
        if (live.retrying) {
            items.insert(id);
        }
    }
    return items;
}

// What every host does, by link: a dead one ends each request at once with
// its error; any other takes the request and never answers, so the request
// stays open and holds its connection.
struct Hosts {
    std::map<std::string, TransferError> dead;
    // Every request begun: its link and when.
    std::vector<std::pair<std::string, SteadyTime>> begun;

    std::optional<SteadyTime> firstBegun(const std::string& link) const {
        for (const auto& [which, at] : begun) {
            if (which == link) {
                return at;
            }
        }
        return std::nullopt;
    }
};

class HostTransport final : public Transport {
  public:
    HostTransport(ManualLoop& loop, std::shared_ptr<Hosts> hosts)
        : m_loop(loop), m_hosts(std::move(hosts)) {}

    Executor& queue() override { return m_loop; }
    void setDelegate(std::weak_ptr<TransferDelegate> delegate) override { m_delegate = delegate; }
    uint64_t begin(const TransferRequest& request, bool) override {
        const uint64_t id = ++m_next;
        const std::string link = request.url.string();
        m_hosts->begun.emplace_back(link, m_loop.now());
        if (const auto dead = m_hosts->dead.find(link); dead != m_hosts->dead.end()) {
            end(id, dead->second);
        }
        return id;
    }
    void cancel(uint64_t id) override { end(id, TransferError::url(UrlError::cancelled)); }
    void suspend(uint64_t) override {}
    void resume(uint64_t) override {}
    void shutdown() override {}

  private:
    void end(uint64_t id, TransferError error) {
        if (!m_ended->insert(id).second) {
            return;
        }
        m_loop.post([delegate = m_delegate, id, error] {
            if (auto alive = delegate.lock()) {
                alive->transferEnded(id, error);
            }
        });
    }

    ManualLoop& m_loop;
    std::shared_ptr<Hosts> m_hosts;
    std::weak_ptr<TransferDelegate> m_delegate;
    std::shared_ptr<std::set<uint64_t>> m_ended = std::make_shared<std::set<uint64_t>>();
    uint64_t m_next = 0;
};

class HostFactory final : public DownloaderFactory {
  public:
    HostFactory(ManualLoop& loop, std::shared_ptr<Hosts> hosts)
        : m_loop(loop), m_hosts(std::move(hosts)) {}
    std::shared_ptr<Downloader> make(const DownloadItem& item, int maxConnections,
                                     std::shared_ptr<RateLimiter> limiter) override {
        DownloaderTuning tuning;
        tuning.siteLogin = [](const Url&) { return std::nullopt; };
        return ItemDownloader::create(item, maxConnections, std::move(limiter),
                                      std::make_unique<HostTransport>(m_loop, m_hosts), tuning,
                                      m_claims);
    }
    bool partialFileClaimed(const fs::path& path) const override {
        return m_claims->isClaimed(path);
    }

  private:
    std::shared_ptr<PartClaims> m_claims = std::make_shared<PartClaims>();
    ManualLoop& m_loop;
    std::shared_ptr<Hosts> m_hosts;
};

// Resume All brings back three links that failed on a dead host (a closed
// port, a TLS handshake that fails) ahead of a good link, with three slots.
// Each dead link only waits out its back-off between attempts: the good link
// must not wait behind them, and they keep the ladder they would have alone.
TEST(DownloadManagerSlots, LinksWaitingOutABackOffHoldNoSlot) {
    for (const int connections : {1, 8}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        Harness h;
        auto hosts = std::make_shared<Hosts>();
        std::vector<DownloadItem> stored;
        const std::vector<TransferError> errors = {
            TransferError::url(UrlError::cannotConnectToHost),
            TransferError::url(UrlError::cannotConnectToHost),
            TransferError::url(UrlError::secureConnectionFailed)};
        for (size_t i = 0; i < errors.size(); ++i) {
            DownloadItem dead = h.item("dead" + std::to_string(i) + ".bin", DownloadState::failed);
            dead.networkFailure = true;
            dead.totalBytes = 8'000'000;
            dead.acceptsRanges = true;
            hosts->dead.emplace(dead.url.string(), errors[i]);
            stored.push_back(dead);
        }
        DownloadItem good = h.item("good.bin", DownloadState::paused);
        good.url = url("http://127.0.0.1:2/good.bin");
        good.totalBytes = 8'000'000;
        good.acceptsRanges = true;
        stored.push_back(good);
        h.store.save(stored);
        h.store.flush();

        KestoSettings settings = h.limited(3);
        settings.connectionsPerFile = connections;
        DownloadManager::Services services = h.services();
        services.downloaders = std::make_shared<HostFactory>(h.loop, hosts);
        h.manager =
            std::make_unique<DownloadManager>(h.loop, h.store, settings, true, std::move(services));
        h.loop.runPending();

        const SteadyTime resumed = h.loop.now();
        h.manager->resumeAll(true);
        h.loop.runPending();
        while (!hosts->firstBegun(good.url.string()) && h.loop.now() - resumed < 20s) {
            h.loop.advance(50ms);
        }
        const auto goodBegun = hosts->firstBegun(good.url.string());
        ASSERT_TRUE(goodBegun) << "the good link never started";
        EXPECT_LE(*goodBegun - resumed, 10s);
        EXPECT_EQ(h.find(good.id).state, DownloadState::downloading);

        // The dead links go on retrying, shown as retrying, each holding no
        // slot while it waits.
        std::set<Uuid> dead;
        for (size_t i = 0; i < errors.size(); ++i) {
            dead.insert(stored[i].id);
            EXPECT_EQ(h.find(stored[i].id).state, DownloadState::downloading);
            EXPECT_EQ(h.find(stored[i].id).errorMessage.value_or("").rfind("Đang thử lại", 0), 0u)
                << h.find(stored[i].id).errorMessage.value_or("");
        }
        EXPECT_EQ(retrying(*h.manager), dead);

        // Their own ladder: attempts after 1, 2, 4, 8, 16 and 30 s (each
        // waits its back-off and 0.05 s), the seventh at 61.3 s.
        h.loop.advance(61s);
        for (size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(
                h.find(stored[i].id).errorMessage.value_or("").rfind("Đang thử lại (lần 6)", 0), 0u)
                << h.find(stored[i].id).errorMessage.value_or("");
        }
        h.loop.advance(1s);
        for (size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(
                h.find(stored[i].id).errorMessage.value_or("").rfind("Đang thử lại (lần 7)", 0), 0u)
                << h.find(stored[i].id).errorMessage.value_or("");
        }
        h.manager->pauseAll(false);
        h.loop.runPending();
    }
}

// A run that waited out its back-off takes the next free slot, not one
// that is taken, and before the queued items below it.
TEST(DownloadManagerSlots, AWaitedOutRunKeepsItsPlaceInTheQueue) {
    using Wait = RunReport::Wait;
    Harness h;
    const DownloadItem a = h.item("a.bin");
    const DownloadItem b = h.item("b.bin");
    const DownloadItem c = h.item("c.bin");
    h.build({a, b, c}, h.limited(1));
    const auto first = h.factory->of(a.id);
    ASSERT_TRUE(first->sharesSlot);
    const auto waiting = first->with(DownloadState::downloading);

    first->report(waiting, 0, Wait::backoff);
    h.loop.runPending();
    ASSERT_EQ(h.factory->madeFor(b.id), 1u) << "a waiting run kept its slot";
    EXPECT_EQ(retrying(*h.manager), std::set<Uuid>{a.id});

    first->report(waiting, 0, Wait::due);
    h.loop.runPending();
    EXPECT_EQ(first->proceeds, 0) << "it went on in a slot that is taken";

    const auto second = h.factory->of(b.id);
    second->report(second->with(DownloadState::completed, 1000));
    h.loop.runPending();
    EXPECT_EQ(first->proceeds, 1);
    EXPECT_EQ(h.factory->madeFor(c.id), 0u) << "an item below it went first";
    EXPECT_TRUE(retrying(*h.manager).empty());

    first->report(waiting, 0, Wait::backoff);
    h.loop.runPending();
    EXPECT_EQ(h.factory->madeFor(c.id), 1u);
}

}  // namespace
}  // namespace kesto
