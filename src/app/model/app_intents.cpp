#include "app/model/app_intents.h"

#include <chrono>
#include <memory>
#include <utility>

#include "app/base/display_locale.h"
#include "app/model/app_model.h"
#include "core/model/localization.h"
#include "core/support/log.h"

namespace kesto::AppIntents {

namespace {

// The command-line client waits two minutes for this answer. A probe that
// waits its turn behind many others on a server that never answers takes
// longer than that; well before the client gives up, it hears that the link
// is listed and still being probed, rather than that nobody answered.
constexpr auto kAnswerWithin = std::chrono::seconds(100);

// One answer, whichever of the add and the clock comes first.
struct OneAnswer {
    Done done;
    TimerHandle late;
    void give(Answer answer) {
        if (!done)
            return;
        late = {};
        std::exchange(done, {})(std::move(answer));
    }
};

}  // namespace

void addLink(AppModel& model, const std::string& link, Done done) {
    model.count(UsageEvent::addIntent);
    const auto url = Url::parse(link);
    if (!url) {
        KESTO_LOG(intake, info, "kesto add: refused " + Log::redactUrl(link) + ": not a link");
        done({1, L("Không tải được: ") + L("Chỉ tải được link http/https.")});
        return;
    }
    DownloadManager& manager = model.manager();
    auto answer = std::make_shared<OneAnswer>();
    answer->done = std::move(done);
    manager.add({.url = *url}, [&manager, lifetime = manager.lifetime(), answer,
                                shown = Log::redactUrl(link)](AddResult result) {
        switch (result.kind) {
            case AddResult::Kind::added:
                // Confirmed only once a crash can no longer lose it.
                if (lifetime) {
                    manager.whenSaved([answer] { answer->give({0, L("Đã thêm, đang tải.")}); });
                }
                return;
            case AddResult::Kind::duplicate:
                answer->give({2, result.message});
                return;
            case AddResult::Kind::failed:
                KESTO_LOG(intake, info, "kesto add: not added " + shown + ": " + result.message);
                answer->give({1, L("Không tải được: ") + result.message});
                return;
        }
    });
    if (!answer->done)
        return;
    answer->late =
        model.executor().after(kAnswerWithin, [answer, &manager, lifetime = manager.lifetime()] {
            if (!answer->done || !lifetime)
                return;
            manager.whenSaved([answer] {
                answer->give({0, L("Link đã vào danh sách và vẫn đang được dò — máy chủ chưa trả "
                                   "lời; kết quả sẽ hiện trong cửa sổ.")});
            });
        });
}

Answer pauseAll(AppModel& model) {
    model.manager().pauseAll(true);
    return {0, L("Đã dừng mọi lượt tải.")};
}

Answer resumeAll(AppModel& model) {
    model.manager().resumeAll(true);
    return {0, L("Đang tải tiếp.")};
}

Answer status(AppModel& model) {
    const DownloadManager& manager = model.manager();
    int active = 0;
    for (const DownloadItem& item : manager.items()) {
        if (item.state.isActive())
            ++active;
    }
    // A run that only waits out a back-off downloads nothing: it is told
    // apart, not counted as downloading.
    const int retrying = LiveFigures::retryingCount(manager.live());
    const int downloading = active - retrying;
    const std::string speed = DisplayLocale::speed(manager.totalSpeed());
    if (retrying > 0) {
        if (downloading <= 0)
            return {0, L("Không có tệp nào đang tải; %@ tệp đang chờ thử lại.", retrying)};
        return {0, L("Đang tải %@ tệp, tốc độ %@; %@ tệp đang chờ thử lại.", downloading, speed,
                     retrying)};
    }
    if (active == 0)
        return {0, L("Không có tệp nào đang tải.")};
    return {0, L("Đang tải %@ tệp, tốc độ %@.", active, speed)};
}

void perform(AppModel& model, const std::string& verb, const std::string& argument, Done done) {
    if (verb == "add") {
        addLink(model, argument, std::move(done));
    } else if (verb == "pause-all") {
        done(pauseAll(model));
    } else if (verb == "resume-all") {
        done(resumeAll(model));
    } else if (verb == "status") {
        done(status(model));
    } else {
        done({1, ""});
    }
}

}  // namespace kesto::AppIntents
