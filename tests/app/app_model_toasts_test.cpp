#include <gtest/gtest.h>

#include "app/model/toasts.h"
#include "app_model_steps.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using test::ModelHarness;
using test::toastText;

// Each step acts, then lets time pass, then expects the toast shown.
struct Step {
    std::function<void(AppModel&, int& ran)> act;
    Duration wait;
    std::string shown;
};

void play(const std::vector<Step>& steps, const char* name) {
    ModelHarness h;
    AppModel& model = h.build();
    int ran = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].act) {
            steps[i].act(model, ran);
        }
        h.loop.advance(steps[i].wait);
        EXPECT_EQ(toastText(model), steps[i].shown) << name << ", step " << i;
    }
}

TEST(AppModelToasts, DisplayTimesAndReplacement) {
    auto say = [](Toast::Kind kind, std::string text) {
        return [kind, text](AppModel& m, int&) { m.toasts().say(kind, text); };
    };
    auto offer = [](std::string text, std::optional<double> seconds) {
        return [text, seconds](AppModel& m, int& ran) {
            m.toasts().offer(Toast::Kind::info, text, "B", seconds, [&ran] { ++ran; });
        };
    };
    // Each later toast shows for its own full time; the earlier timer never
    // hides it.
    play({{say(Toast::Kind::ok, "a"), 2s, "a"},
          {say(Toast::Kind::info, "b"), 5900ms, "b"},
          {nullptr, 100ms, "<none>"}},
         "two says");
    play({{say(Toast::Kind::error, "e"), 9900ms, "e"}, {nullptr, 100ms, "<none>"}}, "error");
    play({{offer("stay", std::nullopt), 3600s, "stay"}}, "offer without time");
    // An undo toast replaced by another is not hidden by the undo's timer.
    play({{offer("undo", 10.0), 9s, "undo"},
          {offer("next", std::nullopt), 5s, "next"},
          {say(Toast::Kind::ok, "ok"), 1s, "ok"}},
         "replaced undo");
    // Closed by hand: the old timer later finds nothing to hide.
    play({{say(Toast::Kind::ok, "x"), 1s, "x"},
          {[](AppModel& m, int&) { m.toasts().closeToast(); }, 10s, "<none>"}},
         "closed");
}

TEST(AppModelToasts, ButtonRunsItsOwnHandlerOnce) {
    ModelHarness h;
    AppModel& model = h.build();
    int first = 0;
    int second = 0;
    model.toasts().offer(Toast::Kind::info, "one", "Undo", 10.0, [&] { ++first; });
    model.toasts().toastAction();
    EXPECT_EQ(first, 1);
    EXPECT_FALSE(model.toasts().toast());
    // The toast is gone: a second press runs nothing.
    model.toasts().toastAction();
    EXPECT_EQ(first, 1);

    // A handler left behind by a closed toast never runs for a later one.
    model.toasts().offer(Toast::Kind::info, "two", "Go", std::nullopt, [&] { ++second; });
    model.toasts().closeToast();
    model.toasts().say(Toast::Kind::ok, "plain");
    model.toasts().toastAction();
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(model.toasts().toast());
    h.loop.advance(20s);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace kesto
