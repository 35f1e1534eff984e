// Downloads one link with the real manager and item downloader, then kills
// itself with SIGKILL at a chosen step of finishing, as a crash would:
//
//   kesto_finish_child DIR URL STEP
//
// STEP: "noted" (the move is about to happen), "moved" (the file is in place,
// the manager has not heard), "merged" (the list knows, nothing saved yet),
// "saved" (the list with the completed item is on disk). The list lives in
// DIR/items.json and the file goes to DIR/Downloads. Exits 2 when the step
// is never reached.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/engine/download_manager.h"
#include "core/engine/item_downloader.h"
#include "core/model/item_store.h"
#include "core/support/atomic_file.h"
#include "core/support/event_loop.h"
#include "core/support/user_defaults.h"

using namespace kesto;

namespace {

std::string g_step;

[[noreturn]] void die() {
    ::raise(SIGKILL);
    std::abort();
}

// Passes everything through to the real downloader, dying on the way where
// the step says.
class Crashing : public Downloader {
  public:
    explicit Crashing(std::shared_ptr<Downloader> real) : m_real(std::move(real)) {}
    void setOnUpdate(UpdateCallback callback) override {
        m_real->setOnUpdate([callback](const RunReport& report) {
            if (g_step == "moved" && report.state == DownloadState::completed) {
                die();
            }
            callback(report);
        });
    }
    void setOnFinishing(FinishingCallback callback) override {
        m_real->setOnFinishing(
            [callback](const DownloadItem& item, const std::string& name, int64_t size) {
                callback(item, name, size);
                if (g_step == "noted") {
                    die();
                }
            });
    }
    void start() override { m_real->start(); }
    void pause() override { m_real->pause(); }
    void invalidate() override { m_real->invalidate(); }
    void setOwnLimit(std::optional<int64_t> kbps) override { m_real->setOwnLimit(kbps); }
    void shareSlot() override { m_real->shareSlot(); }
    void proceed() override { m_real->proceed(); }

  private:
    std::shared_ptr<Downloader> m_real;
};

class CrashingFactory : public DownloaderFactory {
  public:
    explicit CrashingFactory(DownloaderTuning tuning) : m_real(tuning) {}
    std::shared_ptr<Downloader> make(const DownloadItem& item, int maxConnections,
                                     std::shared_ptr<RateLimiter> limiter) override {
        return std::make_shared<Crashing>(m_real.make(item, maxConnections, std::move(limiter)));
    }
    bool partialFileClaimed(const std::filesystem::path& path) const override {
        return m_real.partialFileClaimed(path);
    }
    void setPartialOwner(const std::string& owner) override { m_real.setPartialOwner(owner); }
    // The probes share the downloads' loop, as in the application.
    std::shared_ptr<LinkProber> makeProber(Executor& main) override {
        return m_real.makeProber(main);
    }

  private:
    ItemDownloaderFactory m_real;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DIR URL STEP\n", argv[0]);
        return 64;
    }
    const std::filesystem::path dir = argv[1];
    const auto url = Url::parse(argv[2]);
    g_step = argv[3];
    if (!url) {
        return 64;
    }
    EventLoop loop;
    UserDefaults defaults(dir / "defaults.json");
    UsageCounter usage(defaults, false);
    ItemStore store(dir / "items.json");
    KestoSettings settings;
    settings.downloadFolder = dir / "Downloads";
    settings.connectionsPerFile = 4;
    DownloaderTuning tuning;
    tuning.siteLogin = [](const Url&) { return std::optional<std::string>(); };
    DownloadManager::Services services;
    services.downloaders = std::make_shared<CrashingFactory>(tuning);
    services.defaults = &defaults;
    services.usage = &usage;
    services.quarantine = [](const std::filesystem::path&, const Url&, const std::optional<Url>&) {
    };
    DownloadManager manager(loop, store, settings, false, std::move(services));

    std::optional<Uuid> id;
    bool completed = false;
    manager.addObserver([&](DownloadManager::Field field) {
        if (field != DownloadManager::Field::items || !id) {
            return;
        }
        const DownloadItem* item = manager.find(*id);
        if (item != nullptr && item->state == DownloadState::completed) {
            completed = true;
            if (g_step == "merged") {
                die();
            }
        }
    });
    // The list's next save after completion: the file shows the item done.
    auto watch = loop.every(std::chrono::milliseconds(20), [&] {
        if (g_step != "saved" || !completed) {
            return;
        }
        const auto text = readFile(store.fileURL());
        if (text && text->find("\"completed\"") != std::string::npos) {
            die();
        }
    });
    manager.add({.url = *url, .force = true}, [&](AddResult result) { id = result.id; });
    loop.runFor(std::chrono::seconds(30));
    std::fprintf(stderr, "step %s never reached\n", g_step.c_str());
    return 2;
}
