#include "core/support/lifetime_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/support/manual_loop.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;

// A part hands one callback to a timer and one to a service that answers
// later; both come after the part has gone, or has ended its guard, or
// neither.
TEST(LifetimeGuard, CallbacksRunWhileTheOwnerLivesAndNeverAfter) {
    using Owner = std::unique_ptr<LifetimeGuard>;
    struct Case {
        const char* what;
        void (*end)(Owner& owner);
        bool runs;
    };
    const Case cases[] = {
        {"owner still there", [](Owner&) {}, true},
        {"guard ended by its owner", [](Owner& owner) { owner->end(); }, false},
        {"owner destroyed", [](Owner& owner) { owner.reset(); }, false},
    };
    for (const Case& c : cases) {
        ManualLoop loop;
        std::vector<std::string> heard;
        Owner owner = std::make_unique<LifetimeGuard>();
        auto timer = loop.after(1s, owner->guard([&heard] { heard.push_back("timer"); }));
        std::function<void(const std::string&, int)> answer =
            owner->guard([&heard](const std::string& text, int code) {
                heard.push_back(text + " " + std::to_string(code));
            });
        const LifetimeGuard::Watch watch = owner->watch();
        EXPECT_TRUE(watch) << c.what;

        c.end(owner);
        loop.advance(2s);
        answer("done", 7);

        EXPECT_EQ(static_cast<bool>(watch), c.runs) << c.what;
        const std::vector<std::string> expected =
            c.runs ? std::vector<std::string>{"timer", "done 7"} : std::vector<std::string>{};
        EXPECT_EQ(heard, expected) << c.what;
    }
}

}  // namespace
}  // namespace kesto
