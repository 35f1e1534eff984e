#include "app/sheets/background_link_parser.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/model/qt_executor.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using Parsed = BackgroundLinkParser::Parsed;

// Each line "link" is one link; a text starting with "slow" runs until it is
// told it is stale (bounded), and says whether it was.
struct Scripted {
    std::atomic<int> abandoned{0};
    std::atomic<int> started{0};

    BackgroundLinkParser::Parse parse() {
        return [this](std::string_view text, const std::function<bool()>& stale,
                      const LinkFinder::Spread&) -> std::optional<Parsed> {
            ++started;
            if (text.starts_with("slow")) {
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (!stale() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
                if (stale()) {
                    ++abandoned;
                    return std::nullopt;
                }
            }
            Parsed parsed;
            for (size_t at = text.find("link"); at != std::string_view::npos;
                 at = text.find("link", at + 1)) {
                parsed.links.push_back(*Url::parse("https://a.org/" + std::to_string(at)));
            }
            parsed.anyPattern = text.find('[') != std::string_view::npos;
            return parsed;
        };
    }
};

// The main thread's executor and the worker, the scripted parse, and what
// the parsers given keeping() have told.
class BackgroundLinkParserTest : public ::testing::Test {
  protected:
    std::function<void(const BackgroundLinkParser::Ready&)> keeping() {
        return [this](const BackgroundLinkParser::Ready& r) { told.push_back(r); };
    }

    QtExecutor main;
    BackgroundWork work{main};
    Scripted script;
    std::vector<BackgroundLinkParser::Ready> told;
};

void processUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }
}

TEST_F(BackgroundLinkParserTest, ANewerTextAbandonsTheRunningParse) {
    BackgroundLinkParser parser(work, script.parse(), keeping());

    const uint64_t slow = parser.parse("slow link link");
    // Wait until the slow parse is under way, then replace its text.
    processUntil([&] { return script.started.load() == 1; });
    const uint64_t fast = parser.parse("link [x] link link");
    EXPECT_GT(fast, slow);
    ASSERT_TRUE(parser.waitIdle(10s));
    processUntil([&] { return !told.empty(); });

    EXPECT_EQ(script.abandoned.load(), 1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].generation, fast);
    EXPECT_EQ(told[0].count, 3u);
    EXPECT_TRUE(told[0].anyPattern);
    // The links are kept for the newest text only, and given out once.
    EXPECT_FALSE(parser.takeLinks(slow));
    const auto links = parser.takeLinks(fast);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->size(), 3u);
    EXPECT_FALSE(parser.takeLinks(fast));
}

TEST_F(BackgroundLinkParserTest, AResultOnItsWayIsNotKeptOnceTheTextChanged) {
    BackgroundLinkParser parser(work, script.parse(), keeping());
    const uint64_t first = parser.parse("link");
    ASSERT_TRUE(parser.waitIdle(10s));  // its result is queued, not yet told
    const uint64_t second = parser.parse("slow link link");
    // The first text's links are no longer given out, whatever was queued.
    EXPECT_FALSE(parser.takeLinks(first));
    EXPECT_FALSE(parser.takeLinks(second));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    // Queued before the change, told after it: the caller sees it is old.
    for (const auto& r : told) {
        EXPECT_EQ(r.generation, first);
    }
}

TEST_F(BackgroundLinkParserTest, NothingIsToldOnceTheParserIsGone) {
    {
        BackgroundLinkParser parser(work, script.parse(), keeping());
        parser.parse("link");
        ASSERT_TRUE(parser.waitIdle(10s));
        // Going away with a parse running: the worker is asked to stop.
        parser.parse("slow");
        // Without handling events: the first result stays queued.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (script.started.load() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(told.size(), 0u);
}

// On a pool of one thread, a parser waiting for the next key press leaves
// the thread to other work, and takes it again for the next text.
TEST(BackgroundLinkParserIdle, LeavesThePoolFreeWhileNoTextWaits) {
    QtExecutor main;
    BackgroundWork work(main, 1);
    Scripted script;
    std::vector<uint64_t> told;
    BackgroundLinkParser parser(work, script.parse(), [&](const BackgroundLinkParser::Ready& r) {
        told.push_back(r.generation);
    });
    parser.parse("link");
    ASSERT_TRUE(parser.waitIdle(10s));

    bool otherDone = false;
    auto other = work.run([](BackgroundWork::Job&) { return 7; },
                          [&](int value) { otherDone = value == 7; });
    processUntil([&] { return otherDone; });
    EXPECT_TRUE(otherDone);

    const uint64_t second = parser.parse("link link");
    ASSERT_TRUE(parser.waitIdle(10s));
    processUntil([&] { return !told.empty() && told.back() == second; });
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), second);
    const auto links = parser.takeLinks(second);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->size(), 2u);
}

}  // namespace
}  // namespace kesto
