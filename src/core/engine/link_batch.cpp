#include "core/engine/link_batch.h"

#include <map>
#include <memory>

#include "core/model/transfer_error.h"
#include "core/support/ascii.h"
#include "core/support/log.h"

namespace kesto {

namespace {

// A failure that says the server as a whole cannot be reached, not that one
// link is wrong: any other link to it would fail the same way.
bool serverUnreachable(const TransferError& error) {
    return error.is(UrlError::cannotConnectToHost) || error.is(UrlError::cannotFindHost) ||
           error.is(UrlError::dnsLookupFailed) || error.is(UrlError::notConnectedToInternet);
}

// Where a connection goes: scheme, host and port (the scheme's own when the
// link names none).
std::string originOf(const Url& url) {
    const std::string host = ascii::lowered(url.host());
    const int port = url.port().value_or(url.scheme() == "https" ? 443 : 80);
    return std::string(url.scheme()) + "://" + host + ":" + std::to_string(port);
}

// The manager's prober as one batch sees it: servers found unreachable are
// not asked again while the batch runs.
class UnreachableMemo : public LinkProber, public std::enable_shared_from_this<UnreachableMemo> {
  public:
    // Holds the manager's prober weakly: the last hold on a batch may go on
    // the transfer loop's thread, with the probe's finished callback, and
    // must not end the prober there.
    UnreachableMemo(Executor& main, std::weak_ptr<LinkProber> inner)
        : m_main(main), m_inner(std::move(inner)) {}

    void probeRobust(const Url& url, const Headers& headers, Completion done) override {
        std::string origin = originOf(url);
        if (const auto found = m_unreachable.find(origin); found != m_unreachable.end()) {
            KESTO_LOG(net, debug,
                      "not probing " + Log::redactUrl(url.string()) + ": " + origin +
                          " could not be reached earlier in this batch");
            TransferError error = found->second;
            error.failingUrl = url.string();
            m_main.post([done = std::move(done), error = std::move(error)] {
                done(std::unexpected(error));
            });
            return;
        }
        const auto inner = m_inner.lock();
        if (!inner) {
            return;  // the manager is going
        }
        inner->probeRobust(url, headers,
                           [weak = weak_from_this(), origin = std::move(origin),
                            done = std::move(done)](Outcome outcome) {
                               if (auto self = weak.lock()) {
                                   self->learn(origin, outcome);
                               }
                               done(std::move(outcome));
                           });
    }

  private:
    void learn(const std::string& origin, const Outcome& outcome) {
        if (!outcome && serverUnreachable(outcome.error())) {
            m_unreachable.insert_or_assign(origin, outcome.error());
        } else if (outcome || outcome.error().domain == TransferError::Domain::probe) {
            // The server answered, whatever it said.
            m_unreachable.erase(origin);
        }
    }

    Executor& m_main;
    std::weak_ptr<LinkProber> m_inner;
    std::map<std::string, TransferError> m_unreachable;
};

struct Batch {
    explicit Batch(DownloadManager& to) : manager(&to), managerAlive(to.lifetime()) {}

    DownloadManager* manager;
    LifetimeGuard::Watch managerAlive;
    std::shared_ptr<UnreachableMemo> prober;
    std::vector<AddRequest> links;
    size_t width = LinkBatch::maxProbing;
    size_t next = 0;       // the next link to start
    size_t delivered = 0;  // the next result to hand out
    size_t running = 0;
    // Results that came before an earlier one, kept until it comes.
    std::map<size_t, AddResult> early;
    LinkBatch::Each each;
    std::function<void()> done;
    bool finished = false;
};

void pump(const std::shared_ptr<Batch>& batch);

void settle(const std::shared_ptr<Batch>& batch, size_t at, AddResult result) {
    --batch->running;
    batch->early.emplace(at, std::move(result));
    while (!batch->early.empty() && batch->early.begin()->first == batch->delivered) {
        const AddResult ready = std::move(batch->early.begin()->second);
        batch->early.erase(batch->early.begin());
        const size_t index = batch->delivered++;
        if (batch->each) {
            batch->each(index, ready);
        }
    }
    pump(batch);
}

void pump(const std::shared_ptr<Batch>& batch) {
    while (batch->running < batch->width && batch->next < batch->links.size()) {
        if (!batch->managerAlive) {
            return;
        }
        const size_t index = batch->next++;
        // Taken out of the list: a long batch holds only what is still to come.
        AddRequest link = std::move(batch->links[index]);
        link.prober = batch->prober;
        ++batch->running;
        Url url = link.url;
        batch->manager->add(
            std::move(link), [batch, index, url = std::move(url)](AddResult result) {
                if (result.kind == AddResult::Kind::failed)
                    KESTO_LOG(intake, info,
                              "not added " + Log::redactUrl(url.string()) + ": " + result.message);
                settle(batch, index, std::move(result));
            });
    }
    if (!batch->finished && batch->delivered == batch->links.size()) {
        batch->finished = true;
        if (batch->done) {
            batch->done();
        }
    }
}

}  // namespace

void LinkBatch::run(Executor& main, DownloadManager& manager, std::vector<AddRequest> links,
                    Each each, std::function<void()> done, size_t width) {
    auto batch = std::make_shared<Batch>(manager);
    batch->prober = std::make_shared<UnreachableMemo>(main, manager.prober());
    batch->links = std::move(links);
    batch->width = width > 0 ? width : 1;
    batch->each = std::move(each);
    batch->done = std::move(done);
    pump(batch);
}

}  // namespace kesto
