// The downloader's rules on virtual time, with a scripted transport standing
// in for the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/engine/item_downloader.h"
#include "core/engine/part_claims.h"
#include "core/engine/part_writer.h"
#include "core/engine/rate_limiter.h"
#include "core/engine/segment_planner.h"
#include "core/model/localization.h"
#include "core/support/background_work.h"
#include "core/support/log.h"
#include "core/support/manual_loop.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kesto {

namespace {

class ScriptedTransport final : public Transport {
  public:
    struct Request {
        TransferRequest request;
        bool suspended = false;
        bool live = true;
        bool cancelled = false;
        int64_t offset = 0;  // next byte to send for a ranged request
    };

    explicit ScriptedTransport(ManualLoop& loop) : m_loop(loop) {}

    Executor& queue() override { return m_loop; }
    void setDelegate(std::weak_ptr<TransferDelegate> delegate) override { m_delegate = delegate; }
    uint64_t begin(const TransferRequest& request, bool suspended) override {
        const uint64_t id = ++m_next;
        Request entry{request, suspended};
        for (const auto& [name, value] : request.headers) {
            if (name == "Range") {
                entry.offset = std::stoll(value.substr(6));
            }
        }
        requests[id] = entry;
        return id;
    }
    void cancel(uint64_t id) override {
        auto& request = requests.at(id);
        if (request.live && !request.cancelled) {
            request.cancelled = true;
            m_loop.post([this, id] { end(id, TransferError::url(UrlError::cancelled)); });
        }
    }
    void suspend(uint64_t id) override { requests.at(id).suspended = true; }
    void resume(uint64_t id) override { requests.at(id).suspended = false; }
    void shutdown() override {}

    // Test side.
    std::vector<uint64_t> live() const {
        std::vector<uint64_t> ids;
        for (const auto& [id, request] : requests) {
            if (request.live && !request.cancelled) {
                ids.push_back(id);
            }
        }
        return ids;
    }
    bool respond(uint64_t id, ResponseHead head) {
        const bool accepted = m_delegate.lock()->transferResponse(id, head);
        if (!accepted && requests.at(id).live && !requests.at(id).cancelled) {
            cancel(id);
        }
        return accepted;
    }
    // A 206 fitting the request's range.
    bool respondPartial(uint64_t id, int64_t total) {
        const int64_t start = requests.at(id).offset;
        return respond(id, {206, "\"v1\"",
                            "bytes " + std::to_string(start) + "-" + std::to_string(total - 1) +
                                "/" + std::to_string(total),
                            total - start});
    }
    void data(uint64_t id, size_t size) {
        std::vector<char> bytes(size);
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((requests.at(id).offset + static_cast<int64_t>(i)) % 251);
        }
        requests.at(id).offset += static_cast<int64_t>(size);
        m_delegate.lock()->transferData(id, bytes);
    }
    void end(uint64_t id, std::optional<TransferError> error) {
        auto& request = requests.at(id);
        if (!request.live) {
            return;
        }
        request.live = false;
        if (auto delegate = m_delegate.lock()) {
            delegate->transferEnded(id, std::move(error));
        }
    }

    std::map<uint64_t, Request> requests;

  private:
    ManualLoop& m_loop;
    std::weak_ptr<TransferDelegate> m_delegate;
    uint64_t m_next = 0;
};

class ItemDownloaderRules : public ::testing::Test {
  protected:
    void SetUp() override { overrideLanguage(Language::vietnamese); }
    void TearDown() override { overrideLanguage(std::nullopt); }

    DownloadItem item(int64_t total, bool ranges = true) const {
        DownloadItem made(Uuid::make(), *Url::parse("http://127.0.0.1:9/f.bin"), "f.bin",
                          folder.path(), {});
        made.totalBytes = total;
        made.acceptsRanges = ranges;
        return made;
    }

    // Five requests of a 16 MiB item out, four of them answered: the fifth is
    // the one a test then refuses.
    std::vector<uint64_t> startFiveAndAnswerFour(ItemDownloader& downloader) {
        downloader.start();
        loop.runPending();
        auto live = transport->live();
        EXPECT_EQ(live.size(), 5u);
        for (size_t i = 0; i < 4 && i < live.size(); ++i) {
            transport->respondPartial(live[i], 16 * 1024 * 1024);
        }
        return live;
    }

    std::shared_ptr<ItemDownloader> make(const DownloadItem& item, int connections = 8,
                                         std::shared_ptr<RateLimiter> limiter = nullptr,
                                         DownloaderTuning tuning = {},
                                         BackgroundWork* pool = nullptr) {
        auto owned = std::make_unique<ScriptedTransport>(loop);
        transport = owned.get();
        if (!limiter) {
            limiter = std::make_shared<RateLimiter>([this] { return loop.now(); });
        }
        auto downloader = ItemDownloader::create(item, connections, limiter, std::move(owned),
                                                 std::move(tuning), claims, nullptr, pool);
        downloader->setOnUpdate([this](const RunReport& reported) {
            reports.push_back(reported);
            written += reported.delta;
        });
        return downloader;
    }

    std::shared_ptr<ItemDownloader> make(int64_t total, int connections = 8, bool ranges = true,
                                         std::shared_ptr<RateLimiter> limiter = nullptr) {
        return make(item(total, ranges), connections, std::move(limiter));
    }

    // A partial file of `size` bytes left by an earlier run.
    void leavePartial(size_t size) {
        std::ofstream(folder.path() / ".f.bin.kesto", std::ios::binary) << std::string(size, 'x');
    }

    const RunReport& last() const { return reports.back(); }
    std::vector<std::string> notices() const {
        std::vector<std::string> texts;
        for (const auto& report : reports) {
            if (report.errorMessage && (texts.empty() || texts.back() != *report.errorMessage)) {
                texts.push_back(*report.errorMessage);
            }
        }
        return texts;
    }

    ManualLoop loop;
    // Shared by the fixture's downloaders, as by the downloaders of one factory.
    std::shared_ptr<PartClaims> claims = std::make_shared<PartClaims>();
    test::TempDir folder;
    ScriptedTransport* transport = nullptr;
    std::vector<RunReport> reports;
    int64_t written = 0;
};

const TransferError kTimedOut = TransferError::url(UrlError::timedOut);
const TransferError kLost = TransferError::url(UrlError::networkConnectionLost);

}  // namespace

TEST_F(ItemDownloaderRules, HalvesOnAFailureStreakAndGrowsBackAfterItsWait) {
    auto downloader = make(16 * 1024 * 1024);
    downloader->start();
    loop.runPending();
    auto live = transport->live();
    ASSERT_EQ(live.size(), 8u);
    for (const auto id : live) {
        transport->respondPartial(id, 16 * 1024 * 1024);
        transport->data(id, 1000);
    }
    // Three failures in quick succession halve the connections once.
    transport->end(live[0], kLost);
    transport->end(live[1], kLost);
    EXPECT_EQ(downloader->connectionLimit(), 8);
    transport->end(live[2], kLost);
    EXPECT_EQ(downloader->connectionLimit(), 4);
    loop.advance(2s);
    transport->end(live[3], kLost);
    EXPECT_EQ(downloader->connectionLimit(), 4);
    // Past the shrink wait another failure halves again.
    loop.advance(1500ms);
    transport->end(live[4], kLost);
    EXPECT_EQ(downloader->connectionLimit(), 2);
    loop.runPending();

    // Data clears the streak; growth waits 4 s after the last change.
    auto running = transport->live();
    loop.advance(3900ms);
    transport->data(running[0], 1000);
    EXPECT_EQ(downloader->connectionLimit(), 2);
    loop.advance(200ms);
    transport->data(running[0], 1000);
    EXPECT_EQ(downloader->connectionLimit(), 3);
    EXPECT_FALSE(downloader->item().errorMessage.has_value());
}

TEST_F(ItemDownloaderRules, OneConnectionIsNeverHalved) {
    auto downloader = make(4 * 1024 * 1024, 1);
    downloader->start();
    loop.runPending();
    for (int i = 0; i < 4; ++i) {
        loop.advance(40s);
        ASSERT_EQ(transport->live().size(), 1u);
        transport->end(transport->live()[0], kTimedOut);
        EXPECT_EQ(downloader->connectionLimit(), 1);
    }
}

TEST_F(ItemDownloaderRules, ServerCapLowersTheLimitAndGrowthAtTheCapWaitsAMinute) {
    auto downloader = make(16 * 1024 * 1024, 5);
    auto live = startFiveAndAnswerFour(*downloader);
    ASSERT_EQ(live.size(), 5u);
    // A 503 while five requests run (this one and four others) caps at four.
    const size_t refusedSegment = 4;
    EXPECT_FALSE(transport->respond(live[refusedSegment], {503, std::nullopt, std::nullopt, -1}));
    EXPECT_EQ(downloader->serverCap(), 4);
    EXPECT_EQ(downloader->connectionLimit(), 4);
    loop.runPending();
    // The refused request is forgotten, not counted as a failure.
    EXPECT_EQ(downloader->liveRequests(), 4u);
    EXPECT_FALSE(downloader->item().errorMessage.has_value());

    // At the cap, growth waits more than 60 s since the cap was set.
    loop.advance(59s);
    transport->data(live[0], 100);
    EXPECT_EQ(downloader->connectionLimit(), 4);
    loop.advance(2s);
    transport->data(live[0], 100);
    EXPECT_EQ(downloader->connectionLimit(), 5);
    EXPECT_EQ(downloader->serverCap(), 5);
    // The refused segment got its new request on the way.
    EXPECT_EQ(transport->live().size(), 5u);
}

TEST_F(ItemDownloaderRules, RetriesBackOffAndNameTheAttemptAndReason) {
    auto downloader = make(1'000'000, 1);
    downloader->start();
    loop.runPending();
    std::vector<Duration> gaps;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ASSERT_EQ(transport->live().size(), 1u) << attempt;
        transport->end(transport->live()[0], kTimedOut);
        const auto failedAt = loop.now();
        // The new request comes no earlier than the back-off plus 50 ms.
        while (transport->live().empty() && loop.now() - failedAt < 60s) {
            loop.advance(10ms);
        }
        gaps.push_back(loop.now() - failedAt);
    }
    const std::vector<double> backoffs = {1, 2, 4, 8, 16};
    for (size_t i = 0; i < gaps.size(); ++i) {
        const double seconds = std::chrono::duration<double>(gaps[i]).count();
        EXPECT_GE(seconds, backoffs[i] + 0.05 - 1e-9) << i;
        EXPECT_LE(seconds, backoffs[i] + 0.07) << i;
    }
    const auto texts = notices();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "Đang thử lại (lần 1): máy chủ không phản hồi · dùng 1 luồng");
    EXPECT_EQ(texts[4], "Đang thử lại (lần 5): máy chủ không phản hồi · dùng 1 luồng");
    EXPECT_EQ(last().state, DownloadState::downloading);

    // Data clears the notice; 256 KiB of new data starts the count again.
    transport->respondPartial(transport->live()[0], 1'000'000);
    transport->data(transport->live()[0], 300 * 1024);
    EXPECT_FALSE(downloader->item().errorMessage.has_value());
    transport->end(transport->live()[0], kLost);
    EXPECT_EQ(downloader->item().errorMessage,
              "Đang thử lại (lần 1): kết nối bị ngắt · dùng 1 luồng");
}

TEST_F(ItemDownloaderRules, SimultaneousDropsAndOutagesAreNotShortData) {
    auto downloader = make(16 * 1024 * 1024, 8);
    downloader->start();
    loop.runPending();
    for (int round = 0; round < 3; ++round) {
        auto live = transport->live();
        ASSERT_EQ(live.size(), static_cast<size_t>(downloader->connectionLimit())) << round;
        for (const auto id : live) {
            transport->respondPartial(id, 16 * 1024 * 1024);
            transport->data(id, 10'000);
        }
        // Every connection drops at once, then the network fails.
        for (const auto id : live) {
            transport->end(id, kLost);
        }
        loop.advance(40s);
        for (const auto id : transport->live()) {
            transport->end(id, kTimedOut);
        }
        loop.advance(40s);
        ASSERT_EQ(last().state, DownloadState::downloading) << last().errorMessage.value_or("");
    }
}

// Which ends of a request count toward giving up, and how the download ends:
// a clean end that brought nothing, or bytes that leave the total below what
// was already held, is a server sending short; an error that brought nothing
// is the network's, retried to the long limit and ended as a network failure
// that resuming takes up again.
TEST_F(ItemDownloaderRules, EachKindOfEndGivesUpItsOwnWay) {
    struct Case {
        const char* what;
        std::optional<TransferError> error;
        size_t bytesPerEnd;
        bool belowTheMark;
        int failsAtEnd;
        bool networkFailure;
        std::string messageStart;
    };
    const std::vector<Case> cases = {
        {"a 206 head, then a clean end without body", std::nullopt, 0, false, 6, false,
         "Máy chủ gửi thiếu dữ liệu (tệp bị cắt hoặc đã đổi): 0/1000000 byte"},
        {"a 206 head, then the connection closes", kLost, 0, false, 41, true,
         "Mất kết nối quá lâu: "},
        {"bytes written, the total still below what was held", kLost, 10'000, true, 6, false,
         "Máy chủ gửi thiếu dữ liệu (tệp bị cắt hoặc đã đổi): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        DownloadItem start = item(1'000'000);
        if (c.belowTheMark) {
            // Half the file is held; the server then ignores ranges, so the
            // single stream starts over below that mark.
            start.segments = {{0, 999'999, 500'000}};
            leavePartial(500'000);
        }
        auto downloader = make(start, 1);
        downloader->start();
        loop.runPending();
        int ends = 0;
        while (last().state == DownloadState::downloading && ends < 50) {
            ASSERT_EQ(transport->live().size(), 1u) << ends;
            auto id = transport->live()[0];
            if (c.belowTheMark) {
                const ResponseHead whole{200, "\"v1\"", std::nullopt, 1'000'000};
                if (!transport->respond(id, whole)) {  // the ranged request, refused
                    loop.runPending();
                    ASSERT_EQ(transport->live().size(), 1u) << ends;
                    id = transport->live()[0];
                    ASSERT_TRUE(transport->respond(id, whole));
                }
            } else {
                transport->respondPartial(id, 1'000'000);
            }
            transport->data(id, c.bytesPerEnd);
            transport->end(id, c.error);
            ++ends;
            loop.advance(31s);
        }
        EXPECT_EQ(ends, c.failsAtEnd);
        EXPECT_EQ(last().state, DownloadState::failed);
        EXPECT_EQ(last().networkFailure, c.networkFailure);
        EXPECT_EQ(last().errorMessage.value_or("").rfind(c.messageStart, 0), 0u)
            << last().errorMessage.value_or("");
    }
}

TEST_F(ItemDownloaderRules, EndsThatBringNothingFailWithTheShortDataMessage) {
    auto downloader = make(1'000'000, 1);
    downloader->start();
    loop.runPending();
    for (int i = 0; i < 6 && last().state == DownloadState::downloading; ++i) {
        ASSERT_EQ(transport->live().size(), 1u);
        const auto id = transport->live()[0];
        transport->respondPartial(id, 1'000'000);
        transport->end(id, std::nullopt);
        loop.advance(40s);
    }
    EXPECT_EQ(last().state, DownloadState::failed);
    EXPECT_EQ(last().errorMessage,
              "Máy chủ gửi thiếu dữ liệu (tệp bị cắt hoặc đã đổi): 0/1000000 byte");
    EXPECT_FALSE(last().networkFailure);
}

TEST_F(ItemDownloaderRules, EndlessOutageGivesUpAsANetworkFailure) {
    auto downloader = make(1'000'000, 1);
    downloader->start();
    loop.runPending();
    for (int i = 0; i < 41 && last().state == DownloadState::downloading; ++i) {
        ASSERT_EQ(transport->live().size(), 1u) << i;
        transport->end(transport->live()[0], TransferError::url(UrlError::cannotConnectToHost));
        loop.advance(31s);
    }
    EXPECT_EQ(last().state, DownloadState::failed);
    EXPECT_TRUE(last().networkFailure);
    EXPECT_EQ(last().errorMessage, "Mất kết nối quá lâu: Không kết nối được máy chủ.");
}

// A server that refuses every connection for a while, or a resolver that
// fails every lookup of a host the download already had bytes from: every
// request ends at once, however many connections there are. One outage must
// cost what it costs one connection: the download rides out an outage of
// a minute and gives up only after the back-off ladder's 18 minutes, as a
// network failure that the network's return takes up again.
TEST_F(ItemDownloaderRules, AnOutageCountsOnceHoweverManyConnectionsItCuts) {
    struct Outage {
        const char* what;
        TransferError error;
        // Half of every range is held from an earlier run.
        bool resumed;
        std::string gaveUp;
    };
    const std::vector<Outage> outages = {
        {"refused connections", TransferError::url(UrlError::cannotConnectToHost), false,
         "Mất kết nối quá lâu: Không kết nối được máy chủ."},
        {"failed host lookups of a resumed download", TransferError::url(UrlError::cannotFindHost),
         true, "Mất kết nối quá lâu: Không tìm thấy máy chủ 127.0.0.1 — kiểm tra lại link."},
    };
    const int64_t total = 4 * 1024 * 1024;
    for (const auto& outage : outages) {
        for (const int connections : {1, 8}) {
            SCOPED_TRACE(std::string(outage.what) + ", " + std::to_string(connections) +
                         " connections");
            // Fails until `backAt` (never when absent); then serves every
            // request in full.
            const auto run = [&](std::optional<Duration> backAt) {
                reports.clear();
                DownloadItem start = item(total);
                if (outage.resumed) {
                    start.segments = SegmentPlanner::plan(true, total, connections);
                    for (auto& segment : start.segments) {
                        segment.received = (segment.end - segment.start + 1) / 2;
                    }
                    leavePartial(static_cast<size_t>(total));
                }
                auto downloader = make(start, connections);
                downloader->start();
                loop.runPending();
                const SteadyTime began = loop.now();
                while (last().state == DownloadState::downloading && loop.now() - began < 40min) {
                    const bool back = backAt && loop.now() - began >= *backAt;
                    for (const auto id : transport->live()) {
                        if (!back) {
                            transport->end(id, outage.error);
                        } else if (transport->respondPartial(id, total)) {
                            transport->data(id, static_cast<size_t>(total));
                        }
                    }
                    loop.advance(50ms);
                }
                return loop.now() - began;
            };

            for (const Duration away : {Duration(20s), Duration(60s)}) {
                run(away);
                EXPECT_EQ(last().state, DownloadState::completed)
                    << last().errorMessage.value_or("");
                std::filesystem::remove(folder.path() / "f.bin");
            }

            const Duration gaveUpAfter = run(std::nullopt);
            EXPECT_EQ(last().state, DownloadState::failed);
            EXPECT_TRUE(last().networkFailure);
            EXPECT_EQ(last().errorMessage, outage.gaveUp);
            EXPECT_GE(gaveUpAfter, 18min);
            EXPECT_LE(gaveUpAfter, 20min);
        }
    }
}

// A name that never resolved is a wrong link, said at once; once bytes came
// from the host, failed lookups are an outage (above).
TEST_F(ItemDownloaderRules, HostLookupFailsAtOnceOnlyBeforeAnyByte) {
    {
        auto downloader = make(1'000'000, 1);
        downloader->start();
        loop.runPending();
        transport->end(transport->live()[0], TransferError::url(UrlError::cannotFindHost));
        EXPECT_EQ(last().state, DownloadState::failed);
        EXPECT_EQ(last().errorMessage, "Không tìm thấy máy chủ 127.0.0.1 — kiểm tra lại link.");
        EXPECT_FALSE(last().networkFailure);
    }
    reports.clear();
    auto downloader = make(1'000'000, 1);
    downloader->start();
    loop.runPending();
    transport->respondPartial(transport->live()[0], 1'000'000);
    transport->data(transport->live()[0], 1000);
    transport->end(transport->live()[0], kLost);
    for (int i = 1; i <= 10; ++i) {
        loop.advance(40s);
        ASSERT_EQ(last().state, DownloadState::downloading) << i;
        transport->end(transport->live()[0], TransferError::url(UrlError::dnsLookupFailed));
    }
    EXPECT_EQ(last().state, DownloadState::downloading);
}

// What a user reads in the log when a download slows down or stops: a line
// where each question starts, a warning where the download gives up, and no
// login, password or query of the link in any of them.
TEST_F(ItemDownloaderRules, TellsTheLogWhereAUsersQuestionStartsWithoutSecrets) {
    struct Recorder : Log::Sink {
        bool enabled(Log::Area area, Log::Level) const override { return area == Log::Area::net; }
        void write(Log::Area, Log::Level level, std::string_view message) override {
            lines.emplace_back(level, std::string(message));
        }
        std::vector<std::pair<Log::Level, std::string>> lines;
    } recorder;
    Log::setSink(&recorder);
    DownloadItem secret = item(16 * 1024 * 1024);
    secret.url = *Url::parse("http://someone:hunter2@127.0.0.1:9/f.bin?token=s3cr3t");
    auto downloader = make(secret, 5);
    auto live = startFiveAndAnswerFour(*downloader);
    ASSERT_EQ(live.size(), 5u);
    transport->respond(live[4], {503, std::nullopt, std::nullopt, -1});
    loop.runPending();
    for (size_t i = 0; i < 3; ++i) {
        transport->end(live[i], kLost);
    }
    loop.runPending();
    const auto id = transport->live().back();
    transport->respond(id, {206, "\"v2\"", "bytes 9-9/10", 1});
    transport->end(id, kLost);
    loop.advance(2s);
    transport->respond(transport->live().back(), {206, "\"v2\"", "bytes 9-9/10", 1});
    loop.runPending();
    transport->respond(transport->live().back(), {404, std::nullopt, std::nullopt, -1});
    Log::setSink(nullptr);

    struct Expected {
        Log::Level level;
        std::string words;
    };
    const std::vector<Expected> expected = {
        {Log::Level::info, "the server limits connections; using 4"},
        {Log::Level::info, "connections halved from 4 to 2"},
        {Log::Level::info, "retry 1 of a range"},
        {Log::Level::info, "does not serve ranges as promised; one plain stream"},
        {Log::Level::warning, "giving up on http://127.0.0.1:9/f.bin?…: "},
    };
    for (const auto& e : expected) {
        const bool found = std::ranges::any_of(recorder.lines, [&](const auto& line) {
            return line.first == e.level && line.second.find(e.words) != std::string::npos;
        });
        EXPECT_TRUE(found) << e.words;
    }
    for (const auto& [level, line] : recorder.lines) {
        for (const char* secretText : {"someone", "hunter2", "token", "s3cr3t"}) {
            EXPECT_EQ(line.find(secretText), std::string::npos) << line;
        }
    }
}

TEST_F(ItemDownloaderRules, ExpiredLinkKeepsTheBytesAndMissingLinkFails) {
    auto downloader = make(1'000'000, 1);
    downloader->start();
    loop.runPending();
    transport->respondPartial(transport->live()[0], 1'000'000);
    transport->data(transport->live()[0], 5000);
    transport->end(transport->live()[0], kLost);
    loop.advance(2s);
    EXPECT_FALSE(transport->respond(transport->live()[0], {404, std::nullopt, std::nullopt, -1}));
    EXPECT_EQ(last().state, DownloadState::needsNewLink);
    EXPECT_EQ(last().errorMessage,
              "Link đã hết hạn (404). Bấm “Lấy link mới” để tải tiếp từ chỗ dở.");
    EXPECT_EQ(last().downloadedBytes(), 5000);
}

TEST_F(ItemDownloaderRules, ThrottleSuspendsRequestsAndReleasesBytesInOrder) {
    auto limiter = std::make_shared<RateLimiter>([this] { return loop.now(); });
    limiter->setRate(100 * 1024);
    auto downloader = make(4'000'000, 1, true, limiter);
    downloader->start();
    loop.runPending();
    // 100 KiB/s allows a single connection.
    ASSERT_EQ(transport->live().size(), 1u);
    const auto id = transport->live()[0];
    transport->respondPartial(id, 4'000'000);
    transport->data(id, 1024 * 1024);
    // Nothing passes above the rate, not even at the start; the rest waits
    // with the request suspended.
    EXPECT_LE(downloader->item().downloadedBytes(), 10 * 1024);
    EXPECT_TRUE(transport->requests.at(id).suspended);
    loop.advance(5s);
    EXPECT_NEAR(static_cast<double>(downloader->item().downloadedBytes()), 500 * 1024, 20 * 1024);
    loop.advance(10s);
    EXPECT_EQ(downloader->item().downloadedBytes(), 1024 * 1024);
    EXPECT_FALSE(transport->requests.at(id).suspended);
    // The bytes landed at their place in order.
    std::ifstream file(folder.path() / ".f.bin.kesto", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    ASSERT_GE(bytes.size(), 1024u * 1024u);
    bool ordered = true;
    for (size_t i = 0; i < 1024 * 1024; ++i) {
        ordered = ordered && bytes[i] == static_cast<char>(i % 251);
    }
    EXPECT_TRUE(ordered);
}

// Bytes waiting for the speed limit wait at the connection, not in memory,
// however late the machine gets to them. The limiter's clock here finds time
// gone at every look, by uneven steps, as on a loaded machine; the transport
// delivers as a decoding one does, piece after piece until it is suspended,
// so a throttle that leaves reading on lets a whole body into memory.
TEST_F(ItemDownloaderRules, BytesWaitingForTheLimitStaySmallOnABusyMachine) {
    constexpr int64_t kTotal = 48 * 1024 * 1024;
    constexpr size_t kPiece = 64 * 1024;
    // Without threads: each block is written as it is given, and its end
    // comes back on the loop.
    PartWriter writer(0);
    uint64_t seed = 0x9E3779B97F4A7C15u;
    Duration late{};
    auto limiter = std::make_shared<RateLimiter>([&] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        late += std::chrono::microseconds((seed >> 33) % 8000);
        return loop.now() + late;
    });
    limiter->setRate(4 * 1024 * 1024);
    auto owned = std::make_unique<ScriptedTransport>(loop);
    transport = owned.get();
    auto downloader = ItemDownloader::create(item(kTotal, false), 1, limiter, std::move(owned), {},
                                             claims, &writer);
    downloader->setOnUpdate([](const RunReport&) {});
    downloader->start();
    loop.runPending();
    ASSERT_EQ(transport->live().size(), 1u);
    const auto id = transport->live()[0];
    ASSERT_TRUE(transport->respond(id, {200, std::nullopt, std::nullopt, kTotal}));
    int64_t delivered = 0;
    int64_t mostHeld = 0;
    for (int turn = 0; turn < 1000 && downloader->item().downloadedBytes() < 4 * 1024 * 1024;
         ++turn) {
        while (!transport->requests.at(id).suspended && delivered < kTotal) {
            transport->data(id, kPiece);
            delivered += static_cast<int64_t>(kPiece);
            mostHeld = std::max(mostHeld, delivered - downloader->item().downloadedBytes());
        }
        loop.advance(10ms);
    }
    EXPECT_GE(downloader->item().downloadedBytes(), 4 * 1024 * 1024);
    // What the writer may hold, and a little more on its way in.
    EXPECT_LT(mostHeld, 2 * ItemDownloader::kWriteBudget) << mostHeld / 1024 << " KiB held at most";
    downloader->invalidate();
    loop.runPending();
}

TEST_F(ItemDownloaderRules, AnAnswerForAFinishedSegmentIsNotWritten) {
    auto downloader = make(262'144, 8);
    downloader->start();
    loop.runPending();
    ASSERT_EQ(transport->live().size(), 1u);
    const auto id = transport->live()[0];
    transport->respondPartial(id, 262'144);
    transport->data(id, 300'000);  // more than asked for
    loop.runPending();
    EXPECT_EQ(last().state, DownloadState::completed);
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "f.bin"), 262'144u);
    EXPECT_EQ(written, 262'144);
}

TEST_F(ItemDownloaderRules, AKnownEmptyFileCompletesAtOnce) {
    auto downloader = make(0, 8);
    downloader->start();
    loop.runPending();
    EXPECT_TRUE(transport->requests.empty());
    EXPECT_EQ(last().state, DownloadState::completed);
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "f.bin"), 0u);
}

TEST_F(ItemDownloaderRules, PartialFileShorterThanTheCountsCutsThemBack) {
    DownloadItem earlier = item(2'000'000);
    earlier.segments = {{0, 999'999, 600'000}, {1'000'000, 1'999'999, 500'000}};
    leavePartial(1'200'000);
    auto downloader = make(earlier);
    downloader->start();
    loop.runPending();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().segments[0].received, 600'000);
    EXPECT_EQ(reports.front().segments[1].received, 200'000);
    bool resumedAt = false;
    for (const auto& [id, request] : transport->requests) {
        resumedAt = resumedAt || request.offset == 1'200'000;
    }
    EXPECT_TRUE(resumedAt);
}

TEST_F(ItemDownloaderRules, APartialFileLongerThanTheSizeIsCutAndCompletes) {
    DownloadItem earlier = item(1000);
    earlier.segments = {{0, 999, 1000}};
    leavePartial(1010);
    auto downloader = make(earlier);
    downloader->start();
    loop.runPending();
    EXPECT_TRUE(transport->requests.empty());
    EXPECT_EQ(last().state, DownloadState::completed);
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "f.bin"), 1000u);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / ".f.bin.kesto"));
}

TEST_F(ItemDownloaderRules, ReportsAreCoalescedToTwoASecond) {
    auto downloader = make(4'000'000, 1);
    downloader->start();
    loop.runPending();
    ASSERT_EQ(reports.size(), 1u);  // the start is always told
    const auto id = transport->live()[0];
    transport->respondPartial(id, 4'000'000);
    loop.advance(200ms);
    transport->data(id, 1000);
    loop.advance(300ms);
    transport->data(id, 2000);
    EXPECT_EQ(reports.size(), 1u);
    loop.advance(100ms);
    transport->data(id, 4000);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(written, 7000);
    EXPECT_EQ(reports.back().downloadedBytes(), 7000);
}

TEST_F(ItemDownloaderRules, ANewRunWaitsForThePreviousOneAndGivesUpAfterTenSeconds) {
    const DownloadItem shared = item(4'000'000);
    auto first = make(shared);
    first->start();
    loop.runPending();
    ASSERT_EQ(last().state, DownloadState::downloading);
    reports.clear();
    auto second = make(shared);
    second->start();
    loop.advance(9s);
    EXPECT_TRUE(reports.empty());  // still waiting, nothing written
    loop.advance(1100ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(last().state, DownloadState::failed);
    EXPECT_EQ(last().errorMessage,
              "Bộ tải cũ của tệp này chưa dừng xong. Hãy thử lại sau giây lát.");
    EXPECT_FALSE(last().networkFailure);
}

TEST_F(ItemDownloaderRules, AnOwnLimitSetWhileRunningThrottlesAndNarrowsTheConnections) {
    auto downloader = make(16 * 1024 * 1024, 8);
    downloader->start();
    loop.runPending();
    const auto first = transport->live();
    ASSERT_EQ(first.size(), 8u);
    downloader->setOwnLimit(300);
    loop.runPending();
    EXPECT_EQ(downloader->item().speedLimitKBps, 300);
    transport->respondPartial(first[0], 16 * 1024 * 1024);
    transport->data(first[0], 1024 * 1024);
    // Nothing passes above the own rate; the rest waits.
    EXPECT_LE(downloader->item().downloadedBytes(), 30 * 1024);
    // Running requests are not restarted, but a freed connection is not refilled.
    transport->end(first[1], kLost);
    loop.advance(2s);
    EXPECT_EQ(transport->live().size(), 7u);
    EXPECT_NEAR(static_cast<double>(downloader->item().downloadedBytes()), 600 * 1024, 20 * 1024);
    downloader->setOwnLimit(std::nullopt);
    loop.advance(100ms);
    EXPECT_EQ(downloader->item().downloadedBytes(), 1024 * 1024);
}

namespace {

// Site logins handed out by the test, one per look-up, in the order asked; a
// look-up waits on its thread until its answer is given.
class LoginDesk {
  public:
    std::function<std::optional<std::string>(const Url&)> seam() {
        return [this](const Url&) -> std::optional<std::string> {
            std::unique_lock lock(m_mutex);
            const size_t turn = m_asked++;
            m_changed.notify_all();
            m_changed.wait_for(lock, 10s, [&] { return m_given.size() > turn; });
            return turn < m_given.size() ? m_given[turn] : std::nullopt;
        };
    }
    bool asked(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_asked >= count; });
    }
    void give(std::optional<std::string> login) {
        {
            std::lock_guard lock(m_mutex);
            m_given.push_back(std::move(login));
        }
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_asked = 0;
    std::vector<std::optional<std::string>> m_given;
};

}  // namespace

// The site login is looked up on the pool, and its answer counts only for
// the run that asked: nothing is requested while it is awaited, and a run
// paused and started again before the first answer came waits for its own.
TEST_F(ItemDownloaderRules, ALoginAnswerCountsOnlyForTheRunThatAskedForIt) {
    LoginDesk desk;
    BackgroundWork pool;
    DownloaderTuning tuning;
    tuning.siteLogin = desk.seam();
    auto downloader = make(item(4'000'000), 2, nullptr, tuning, &pool);
    downloader->start();
    loop.runPending();
    ASSERT_TRUE(desk.asked(1));
    loop.runPending();
    EXPECT_TRUE(transport->requests.empty()) << "a request went out before its login was known";
    downloader->pause();
    loop.runPending();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(last().state, DownloadState::paused);
    downloader->start();
    loop.runPending();
    ASSERT_TRUE(desk.asked(2));

    desk.give("Basic b2xkOm9sZA==");
    ASSERT_TRUE(test::waitUntil([&] { return pool.running() == 1; }, 10s));
    loop.runPending();
    EXPECT_TRUE(transport->requests.empty()) << "the first run's answer started the second";

    const std::string login = "Basic bmV3Om5ldw==";
    desk.give(login);
    ASSERT_TRUE(test::waitUntil([&] { return pool.running() == 0; }, 10s));
    loop.runPending();
    EXPECT_EQ(transport->live().size(), 2u);
    for (const auto& [id, sent] : transport->requests) {
        const auto& headers = sent.request.headers;
        const auto found = std::ranges::find_if(
            headers, [](const auto& header) { return header.first == "Authorization"; });
        ASSERT_NE(found, headers.end()) << "request " << id;
        EXPECT_EQ(found->second, login) << "request " << id;
    }
    EXPECT_EQ(last().state, DownloadState::downloading);
}

}  // namespace kesto
