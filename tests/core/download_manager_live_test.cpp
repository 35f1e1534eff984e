#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>

#include "core/engine/download_manager.h"
#include "core/engine/item_downloader.h"
#include "core/engine/partial_marks.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/support/event_loop.h"
#include "core/support/user_defaults.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

using namespace std::chrono_literals;

// Snapshots and resources name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kesto {
namespace {

namespace fs = std::filesystem;

class ScriptedConditions : public ConditionsSource {
  public:
    void setOnChange(ChangeCallback callback) override { onChange = std::move(callback); }
    void start() override {}
    ChangeCallback onChange;
};

// The real item downloaders, each wrapped so that a test can wait until the
// manager has handled a run's last report. The wrapper owns the downloader
// exactly as the manager would, so a released run lives no longer than it
// does in the application.
class WatchedFactory : public DownloaderFactory {
  public:
    explicit WatchedFactory(Executor& executor) : m_executor(executor) {}

    std::shared_ptr<Downloader> make(const DownloadItem& item, int maxConnections,
                                     std::shared_ptr<RateLimiter> globalLimiter) override {
        return std::make_shared<Watched>(
            m_executor, m_endedRunsHandled,
            m_real.make(item, maxConnections, std::move(globalLimiter)));
    }
    bool partialFileClaimed(const fs::path& path) const override {
        return m_real.partialFileClaimed(path);
    }
    void setPartialOwner(const std::string& owner) override { m_real.setPartialOwner(owner); }
    // The probes share the downloads' loop, as in the application.
    std::shared_ptr<LinkProber> makeProber(Executor& main) override {
        return m_real.makeProber(main);
    }

    // Runs that ended (paused, failed or completed) whose last report the
    // manager has had on its thread, whether it applied it or not.
    int endedRunsHandled() const { return *m_endedRunsHandled; }

  private:
    class Watched : public Downloader {
      public:
        Watched(Executor& executor, std::shared_ptr<int> handled, std::shared_ptr<Downloader> real)
            : m_executor(executor), m_handled(std::move(handled)), m_real(std::move(real)) {}
        void setOnUpdate(UpdateCallback callback) override {
            m_real->setOnUpdate([executor = &m_executor, handled = m_handled,
                                 callback = std::move(callback)](const RunReport& report) {
                callback(report);
                if (!report.state.isActive()) {
                    // Queued behind the manager's own task for this report.
                    executor->post([handled] { ++*handled; });
                }
            });
        }
        void setOnFinishing(FinishingCallback callback) override {
            m_real->setOnFinishing(std::move(callback));
        }
        void start() override { m_real->start(); }
        void pause() override { m_real->pause(); }
        void invalidate() override { m_real->invalidate(); }
        void setOwnLimit(std::optional<int64_t> kbps) override { m_real->setOwnLimit(kbps); }
        void shareSlot() override { m_real->shareSlot(); }
        void proceed() override { m_real->proceed(); }

      private:
        Executor& m_executor;
        std::shared_ptr<int> m_handled;
        std::shared_ptr<Downloader> m_real;
    };

    Executor& m_executor;
    ItemDownloaderFactory m_real;
    // Counted on the executor's thread.
    std::shared_ptr<int> m_endedRunsHandled = std::make_shared<int>(0);
};

// The manager with its real prober and real item downloaders, against the
// tests' loopback server, on real time.
struct Live {
    test::FaultServer server;
    test::TempDir dir;
    EventLoop loop;
    UserDefaults defaults{dir.path() / "defaults.json"};
    UsageCounter usage{defaults, true};
    ItemStore store{dir.path() / "items.json"};
    ScriptedConditions* conditions = nullptr;
    std::vector<DownloadItem> finished;
    std::shared_ptr<WatchedFactory> downloaders = std::make_shared<WatchedFactory>(loop);
    std::unique_ptr<DownloadManager> manager;

    // `stored` makes the list the manager starts with, once the server runs.
    explicit Live(int64_t maxConcurrent = 3,
                  const std::function<std::vector<DownloadItem>(Live&)>& stored = {}) {
        if (stored) {
            store.save(stored(*this));
            store.flush();
        }
        KestoSettings settings;
        settings.downloadFolder = dir.path() / "Downloads";
        settings.maxConcurrent = maxConcurrent;
        settings.connectionsPerFile = 4;
        settings.quarantineFiles = false;
        DownloadManager::Services services;
        services.downloaders = downloaders;
        auto source = std::make_unique<ScriptedConditions>();
        conditions = source.get();
        services.conditions = std::move(source);
        services.defaults = &defaults;
        services.usage = &usage;
        manager =
            std::make_unique<DownloadManager>(loop, store, settings, true, std::move(services));
        manager->setOnFinished([this](const DownloadItem& item) { finished.push_back(item); });
    }

    Uuid add(const std::string& path) {
        std::optional<AddResult> result;
        manager->add({.url = *Url::parse(server.url(path))}, [&](AddResult r) { result = r; });
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }, 20s));
        EXPECT_EQ(result.value_or(AddResult{}).kind, AddResult::Kind::added)
            << result.value_or(AddResult{}).message;
        return result.value_or(AddResult{}).id.value_or(Uuid{});
    }
    const DownloadItem* find(const Uuid& id) const {
        for (const auto& item : manager->items()) {
            if (item.id == id) {
                return &item;
            }
        }
        return nullptr;
    }
    bool waitForState(const Uuid& id, DownloadState state, std::chrono::seconds limit = 30s) {
        return loop.runUntil(
            [&] {
                const DownloadItem* item = find(id);
                return item != nullptr && item->state == state;
            },
            limit);
    }
};

TEST(DownloadManagerLive, AddedLinksDownloadToTheLastByte) {
    Live live;
    const std::string first = test::randomBytes(3'000'000, 11);
    const std::string second = test::randomBytes(700'000, 12);
    live.server.addResource("/one.bin", first);
    live.server.addResource("/two.bin", second);
    const Uuid a = live.add("/one.bin");
    const Uuid b = live.add("/two.bin");
    ASSERT_TRUE(live.waitForState(a, DownloadState::completed));
    ASSERT_TRUE(live.waitForState(b, DownloadState::completed));
    EXPECT_EQ(test::sha256OfFile(live.find(a)->destinationURL()), test::sha256Hex(first));
    EXPECT_EQ(test::sha256OfFile(live.find(b)->destinationURL()), test::sha256Hex(second));
    EXPECT_EQ(live.finished.size(), 2u);
    EXPECT_FALSE(fs::exists(live.find(a)->partPath()));
    // Today's count is every byte received, each once (no request failed).
    const int64_t total = int64_t(first.size() + second.size());
    EXPECT_TRUE(live.loop.runUntil([&] { return live.manager->bytesToday() >= total; }, 5s));
    EXPECT_EQ(live.manager->bytesToday(), total);
    EXPECT_EQ(live.defaults.integer("QKBytesToday"), total);
}

// Links whose last segment decodes to a line break or a terminal escape,
// beside a server's name without an extension: the file is written under a
// clean name, and the list then written reads back whole at the next start.
TEST(DownloadManagerLive, NamesFromHostileLinksAreCleanAndSurviveARestart) {
    Live live;
    const std::string body = test::randomBytes(300'000, 21);
    const struct {
        const char* path;
        const char* server;
        const char* name;
    } links[] = {
        {"/..%0Aevil", "evil", "evil.-evil"},
        {"/x.%1B%5B31mred", "report", "report.-[31mred"},
    };
    std::vector<Uuid> ids;
    for (const auto& link : links) {
        live.server.addResource(link.path, {.body = body,
                                            .contentType = "",
                                            .contentDisposition = "attachment; filename=\"" +
                                                                  std::string(link.server) + "\""});
        ids.push_back(live.add(link.path));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(links[i].path);
        ASSERT_TRUE(live.waitForState(ids[i], DownloadState::completed));
        const DownloadItem& item = *live.find(ids[i]);
        EXPECT_EQ(item.fileName, links[i].name);
        EXPECT_EQ(test::sha256OfFile(item.destinationURL()), test::sha256Hex(body));
    }
    live.manager->flush();
    ItemStore again(live.store.fileURL());
    const std::vector<DownloadItem> loaded = again.load();
    ASSERT_EQ(loaded.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(loaded[i].id, ids[i]);
        EXPECT_EQ(loaded[i].fileName, links[i].name);
    }
    EXPECT_FALSE(again.recovered());
}

TEST(DownloadManagerLive, PauseNetworkLossAndResumeKeepTheBytesRight) {
    Live live;
    const std::string body = test::randomBytes(1'200'000, 21);
    test::Resource slow{.body = body};
    slow.faults.bytesPerSecond = 150'000;
    live.server.addResource("/slow.bin", slow);
    const Uuid id = live.add("/slow.bin");
    ASSERT_TRUE(
        live.loop.runUntil([&] { return live.find(id)->downloadedBytes() > 100'000; }, 20s));

    live.manager->pause(id, true);
    ASSERT_TRUE(live.find(id)->state == DownloadState::paused);
    ASSERT_TRUE(live.loop.runUntil([&] { return live.downloaders->endedRunsHandled() == 1; }, 10s));
    EXPECT_EQ(live.find(id)->state, DownloadState::paused);
    const int64_t kept = live.find(id)->downloadedBytes();
    EXPECT_GT(kept, 0);
    live.manager->resume(id, true);

    ASSERT_TRUE(
        live.loop.runUntil([&] { return live.find(id)->downloadedBytes() > kept + 100'000; }, 20s));
    live.conditions->onChange({.networkUp = false});
    ASSERT_TRUE(live.waitForState(id, DownloadState::queued, 5s));
    EXPECT_TRUE(live.manager->pausedReason().has_value());
    live.conditions->onChange({});
    ASSERT_TRUE(live.waitForState(id, DownloadState::completed));
    EXPECT_EQ(test::sha256OfFile(live.find(id)->destinationURL()), test::sha256Hex(body));
}

// A link whose answer is framed by a transfer coding and also names a length:
// the coding wins (HTTP/1.1), so the size is unknown until the stream ends,
// in the probe as on the data path.
TEST(DownloadManagerLive, ATransferCodingOverridesTheLengthBesideIt) {
    Live live;
    const std::string body = "0123456789abcdef";
    live.server.setHandler("/framed.bin", [&](const test::RecordedRequest&) {
        return test::Reply{200,
                           {{"Transfer-Encoding", "chunked"}, {"Content-Length", "123456"}},
                           "10\r\n" + body + "\r\n0\r\n\r\n"};
    });
    const Uuid id = live.add("/framed.bin");
    ASSERT_TRUE(live.waitForState(id, DownloadState::completed, 10s))
        << live.find(id)->errorMessage.value_or("");
    EXPECT_EQ(live.find(id)->totalBytes, 16);
    EXPECT_EQ(test::sha256OfFile(live.find(id)->destinationURL()), test::sha256Hex(body));
}

// A half-done file taken out of the list, a new link of the same name
// added meanwhile and left running, paused or finished, then the removal
// undone: each file ends with its own bytes.
TEST(DownloadManagerLive, AnUndoneRemovalAndANewLinkOfItsNameKeepTheirOwnBytes) {
    enum class Other { running, paused, completed };
    struct Case {
        const char* what;
        Other other;
    };
    const Case cases[] = {
        {"the new link still running", Other::running},
        {"the new link paused", Other::paused},
        {"the new link finished", Other::completed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        const std::string mine = test::randomBytes(800'000, 31);
        const std::string theirs = test::randomBytes(800'000, 32);
        test::Resource first{.body = mine};
        first.faults.bytesPerSecond = 100'000;
        live.server.addResource("/a/big.bin", first);
        test::Resource second{.body = theirs};
        if (c.other != Other::completed) {
            second.faults.bytesPerSecond = 100'000;
        }
        live.server.addResource("/b/big.bin", second);

        const Uuid a = live.add("/a/big.bin");
        ASSERT_TRUE(
            live.loop.runUntil([&] { return live.find(a)->downloadedBytes() > 150'000; }, 20s));
        auto detached = live.manager->detach(a);
        ASSERT_TRUE(detached);
        ASSERT_TRUE(
            live.loop.runUntil([&] { return live.downloaders->endedRunsHandled() == 1; }, 10s));

        const Uuid b = live.add("/b/big.bin");
        switch (c.other) {
            case Other::running:
            case Other::paused:
                ASSERT_TRUE(live.loop.runUntil(
                    [&] { return live.find(b)->downloadedBytes() > 150'000; }, 20s));
                if (c.other == Other::paused) {
                    live.manager->pause(b, true);
                    ASSERT_TRUE(live.loop.runUntil(
                        [&] { return live.downloaders->endedRunsHandled() == 2; }, 10s));
                }
                break;
            case Other::completed:
                ASSERT_TRUE(live.waitForState(b, DownloadState::completed));
                break;
        }
        live.manager->restore(detached->item, static_cast<int64_t>(detached->index),
                              detached->wasActive);
        ASSERT_TRUE(live.waitForState(a, DownloadState::completed, 40s))
            << live.find(a)->errorMessage.value_or("");
        if (c.other == Other::paused) {
            live.manager->resume(b, true);
        }
        ASSERT_TRUE(live.waitForState(b, DownloadState::completed, 40s));
        EXPECT_NE(live.find(a)->fileName, live.find(b)->fileName);
        EXPECT_EQ(test::sha256OfFile(live.find(a)->destinationURL()), test::sha256Hex(mine));
        EXPECT_EQ(test::sha256OfFile(live.find(b)->destinationURL()), test::sha256Hex(theirs));
    }
}

// A partial file carries the mark of the list it was downloaded for, which
// tells a leftover of a crash from anyone else's file; the finished file
// carries none.
TEST(DownloadManagerLive, PartialFilesCarryTheListsMarkUntilFinished) {
    Live live;
    const std::string body = test::randomBytes(600'000, 41);
    test::Resource slow{.body = body};
    slow.faults.bytesPerSecond = 200'000;
    live.server.addResource("/marked.bin", slow);
    const Uuid id = live.add("/marked.bin");
    ASSERT_TRUE(live.loop.runUntil([&] { return live.find(id)->downloadedBytes() > 50'000; }, 20s));
    const auto marks = PartialMarks::markedIn({live.find(id)->directory},
                                              fs::absolute(live.store.fileURL()).string());
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].item, id);
    EXPECT_EQ(marks[0].path, live.find(id)->partPath());
    ASSERT_TRUE(live.waitForState(id, DownloadState::completed));
    EXPECT_LT(
        ::getxattr(live.find(id)->destinationURL().c_str(), PartialMarks::kAttribute, nullptr, 0),
        0);
    EXPECT_EQ(errno, ENODATA);
}

// A list of an earlier build whose names held control bytes: a paused item
// with its partial file, a finished one with its file, each on disk under
// the stored name. The list shows them under clean names, and their files
// go with them: the paused one, resumed at once, goes on from the bytes it
// had; the finished one's file is where the list says. Nothing is deleted.
TEST(DownloadManagerLive, FilesOfNamesCleanedAtLoadMoveWithTheirItems) {
    const std::string half = test::randomBytes(900'000, 61);
    const std::string done = test::randomBytes(200'000, 62);
    constexpr int64_t kept = 300'000;
    const std::string pausedName = "half\nway.bin";
    const std::string doneName = "done\x1b[0m.bin";
    Uuid paused;
    Uuid finished;
    fs::path folder;
    Live live(3, [&](Live& l) {
        l.server.addResource("/half.bin", half);
        folder = l.dir.path() / "Downloads";
        fs::create_directories(folder);
        const Url link = *Url::parse(l.server.url("/half.bin"));
        DownloadItem resumable(Uuid::make(), link, pausedName, folder, {});
        resumable.state = DownloadState::paused;
        resumable.totalBytes = int64_t(half.size());
        resumable.acceptsRanges = true;
        resumable.etag = l.server.currentEtag("/half.bin");
        resumable.segments = {{0, int64_t(half.size()) - 1, kept}};
        paused = resumable.id;
        {
            std::ofstream(resumable.partPath(), std::ios::binary) << half.substr(0, kept);
            const int fd = ::open(resumable.partPath().c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            PartialMarks::mark(fd, fs::absolute(l.store.fileURL()).string(), paused);
            ::close(fd);
        }
        DownloadItem completed(Uuid::make(), *Url::parse(l.server.url("/done.bin")), doneName,
                               folder, {});
        completed.state = DownloadState::completed;
        completed.totalBytes = int64_t(done.size());
        completed.completedAt = Date{1000};
        finished = completed.id;
        std::ofstream(completed.destinationURL(), std::ios::binary) << done;
        return std::vector<DownloadItem>{resumable, completed};
    });
    // Before the loop has run once: the move must not lose the race.
    live.manager->resume(paused, true);

    ASSERT_NE(live.find(paused), nullptr);
    ASSERT_NE(live.find(finished), nullptr);
    EXPECT_EQ(live.find(paused)->fileName, "half-way.bin");
    ASSERT_TRUE(live.loop.runUntil([&] { return live.manager->orphansSwept(); }, 10s));
    ASSERT_TRUE(live.waitForState(paused, DownloadState::completed))
        << live.find(paused)->errorMessage.value_or("");
    const DownloadItem& resumed = *live.find(paused);
    EXPECT_EQ(resumed.fileName, "half-way.bin");
    EXPECT_EQ(test::sha256OfFile(resumed.destinationURL()), test::sha256Hex(half));
    for (const test::RecordedRequest& request : live.server.requestsFor("/half.bin")) {
        if (request.method != "GET") {
            continue;
        }
        const std::string range = request.header("Range").value_or("none");
        ASSERT_TRUE(range.starts_with("bytes=")) << range;
        EXPECT_GE(std::stoll(range.substr(6)), kept) << range;
    }

    // The two files, and nothing else: no old name left, no second copy.
    std::set<std::string> onDisk;
    for (const auto& entry : fs::directory_iterator(folder)) {
        onDisk.insert(entry.path().filename().string());
    }
    EXPECT_EQ(onDisk, (std::set<std::string>{"half-way.bin", "done-[0m.bin"}));

    const DownloadItem& moved = *live.find(finished);
    EXPECT_EQ(moved.fileName, "done-[0m.bin");
    EXPECT_EQ(moved.state, DownloadState::completed);
    ASSERT_TRUE(fs::is_regular_file(moved.destinationURL()));
    EXPECT_EQ(test::sha256OfFile(moved.destinationURL()), test::sha256Hex(done));

    // The clean names are what the next start reads.
    live.manager->flush();
    ItemStore again(live.store.fileURL());
    std::set<std::string> stored;
    for (const DownloadItem& item : again.load()) {
        stored.insert(item.fileName);
    }
    EXPECT_EQ(stored, (std::set<std::string>{"half-way.bin", "done-[0m.bin"}));
}

// The two ways a link put under a partial file's name took a download's
// bytes elsewhere: a paused item's partial file replaced by a link, then
// resumed; and a link waiting under the partial name of a link about to be
// added. The first fails without a byte written; the second downloads under
// a free name. The file the links point at stays as it was.
TEST(DownloadManagerLive, ALinkUnderAPartialFileNameTakesNoByte) {
    ScopedLanguage vietnamese{Language::vietnamese};
    Live live;
    const std::string first = test::randomBytes(1'200'000, 51);
    const std::string second = test::randomBytes(700'000, 52);
    test::Resource slow{.body = first};
    slow.faults.bytesPerSecond = 300'000;
    live.server.addResource("/first.bin", slow);
    live.server.addResource("/second.bin", second);
    test::TempDir outside;
    const fs::path notes = outside.path() / "notes.txt";
    const std::string kept = "the user's own notes\n";
    std::ofstream(notes) << kept;

    const Uuid paused = live.add("/first.bin");
    ASSERT_TRUE(
        live.loop.runUntil([&] { return live.find(paused)->downloadedBytes() > 100'000; }, 20s));
    live.manager->pause(paused, true);
    ASSERT_TRUE(live.loop.runUntil([&] { return live.downloaders->endedRunsHandled() == 1; }, 10s));
    const fs::path folder = live.find(paused)->directory;
    const fs::path partial = live.find(paused)->partPath();
    ASSERT_TRUE(fs::remove(partial));
    fs::create_symlink(notes, partial);
    live.manager->resume(paused, true);
    ASSERT_TRUE(live.waitForState(paused, DownloadState::failed));
    EXPECT_TRUE(live.find(paused)->errorMessage.value_or("").starts_with("Không ghi được tệp: "))
        << live.find(paused)->errorMessage.value_or("");
    EXPECT_TRUE(fs::is_symlink(partial));

    const fs::path waiting = folder / ".second.bin.kesto";
    fs::create_symlink(notes, waiting);
    const Uuid added = live.add("/second.bin");
    ASSERT_TRUE(live.waitForState(added, DownloadState::completed))
        << live.find(added)->errorMessage.value_or("");
    EXPECT_EQ(live.find(added)->fileName, "second (2).bin");
    EXPECT_EQ(test::sha256OfFile(live.find(added)->destinationURL()), test::sha256Hex(second));
    EXPECT_FALSE(fs::is_symlink(live.find(added)->destinationURL()));
    EXPECT_TRUE(fs::is_symlink(waiting));
    EXPECT_EQ(test::sha256OfFile(notes), test::sha256Hex(kept));
}

// A loopback port nobody listens on: connections to it are refused.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Resume All brings back links that failed on dead hosts (closed ports) ahead
// of a good link, with three slots: the dead links retry their ladders
// without holding a slot, and the good link downloads meanwhile.
TEST(DownloadManagerLive, DeadLinksRetryingLeaveTheirSlotsToAGoodOne) {
    ScopedLanguage vietnamese{Language::vietnamese};
    const std::string body = test::randomBytes(500'000, 31);
    std::vector<DownloadItem> listed;
    Live live(3, [&](Live& l) {
        l.server.addResource("/good.bin", body);
        const std::string dead[] = {"http://127.0.0.1:" + std::to_string(closedPort()) + "/a.bin",
                                    "http://127.0.0.1:" + std::to_string(closedPort()) + "/b.bin",
                                    "http://127.0.0.1:" + std::to_string(closedPort()) + "/c.bin"};
        const fs::path folder = l.dir.path() / "Downloads";
        for (const std::string& link : dead) {
            DownloadItem item(Uuid::make(), *Url::parse(link), link.substr(link.size() - 5), folder,
                              {});
            item.state = DownloadState::failed;
            item.networkFailure = true;
            listed.push_back(item);
        }
        DownloadItem good(Uuid::make(), *Url::parse(l.server.url("/good.bin")), "good.bin", folder,
                          {});
        good.state = DownloadState::paused;
        good.totalBytes = static_cast<int64_t>(body.size());
        good.acceptsRanges = true;
        listed.push_back(good);
        return listed;
    });
    const auto began = std::chrono::steady_clock::now();
    live.manager->resumeAll(true);
    const Uuid good = listed.back().id;
    ASSERT_TRUE(live.waitForState(good, DownloadState::completed, 10s))
        << "the good link waited behind the dead ones";
    EXPECT_LE(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(test::sha256OfFile(live.find(good)->destinationURL()), test::sha256Hex(body));
    // One dead link giving its slot up is enough for the good one to start,
    // and a loaded machine may finish the good file before the other dead
    // links have met their first refusal: each is waited for, not assumed.
    const auto retrying = [&](const DownloadItem& dead) {
        return dead.state == DownloadState::downloading &&
               dead.errorMessage.value_or("").rfind("Đang thử lại", 0) == 0;
    };
    EXPECT_TRUE(live.loop.runUntil(
        [&] {
            return std::all_of(listed.begin(), listed.end() - 1,
                               [&](const DownloadItem& d) { return retrying(*live.find(d.id)); });
        },
        10s));
    for (size_t i = 0; i + 1 < listed.size(); ++i) {
        const DownloadItem* dead = live.find(listed[i].id);
        EXPECT_EQ(dead->state, DownloadState::downloading) << dead->url.string();
        EXPECT_EQ(dead->errorMessage.value_or("").rfind("Đang thử lại", 0), 0u)
            << dead->url.string() << ": " << dead->errorMessage.value_or("");
    }
    live.manager->pauseAll(false);
    EXPECT_TRUE(live.loop.runUntil([&] { return live.downloaders->endedRunsHandled() == 4; }, 10s));
}

}  // namespace
}  // namespace kesto
