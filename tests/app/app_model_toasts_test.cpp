#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/model/toasts.h"
#include "app/model/visible_list.h"
#include "app_model_steps.h"
#include "core/support/log.h"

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

// The store's warnings, as the program's log would take them, while it lives.
struct StoreWarnings : Log::Sink {
    StoreWarnings() { Log::setSink(this); }
    ~StoreWarnings() override { Log::setSink(nullptr); }
    std::vector<std::string> lines;
    bool enabled(Log::Area area, Log::Level level) const override {
        return area == Log::Area::store && level >= Log::Level::warning;
    }
    void write(Log::Area, Log::Level, std::string_view message) override {
        lines.emplace_back(message);
    }
};

// A list that cannot be written (its file replaced by a folder) is told once
// per spell of failures: a toast and a warning when saving starts to fail,
// nothing more while the manager keeps trying every second, and the same
// again when it fails anew after it had worked.
TEST(AppModelSaving, AListThatCannotBeSavedIsToldOncePerSpell) {
    namespace fs = std::filesystem;
    ModelHarness h;
    AppModel& model =
        h.build({h.item("a.bin", DownloadState::queued), h.item("b.bin", DownloadState::queued)});
    StoreWarnings log;
    int toasts = 0;
    QObject::connect(&model.toasts(), &Toasts::toastChanged,
                     [&] { toasts += model.toasts().toast().has_value() ? 1 : 0; });
    // Ticks of the manager, each save it asks for written (or failed) before
    // the next: a loaded machine can hold the writer thread back far longer
    // than any fixed pause, and a write still running when the test breaks or
    // mends the file would race it.
    auto tick = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            h.loop.advance(1s);
            h.store->flush();
            QCoreApplication::processEvents();
        }
    };
    auto breakTheFile = [&] {
        fs::remove(h.itemsFile());
        fs::create_directories(h.itemsFile() / "inside");
    };
    const std::vector<Uuid> ids = model.list().ids();

    breakTheFile();
    model.manager().pause(ids[0], true);
    tick(3);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].starts_with("Không lưu được: items.json: ")) << log.lines[0];
    EXPECT_EQ(toastText(model), log.lines[0]);
    EXPECT_EQ(model.toasts().toast()->kind, Toast::Kind::error);
    EXPECT_EQ(toasts, 1);
    model.toasts().closeToast();
    tick(5);
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(toasts, 1);
    EXPECT_FALSE(model.toasts().toast().has_value());

    // Writable again: the next tick saves; a new failure is a new spell.
    fs::remove_all(h.itemsFile());
    tick(3);
    EXPECT_FALSE(model.manager().saveError().has_value());
    EXPECT_TRUE(fs::is_regular_file(h.itemsFile()));
    breakTheFile();
    model.manager().pause(ids[1], true);
    tick(3);
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(toasts, 2);
    fs::remove_all(h.itemsFile());
}

}  // namespace
}  // namespace kesto
