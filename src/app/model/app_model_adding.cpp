/*
 * Adds a batch of links one after another and sums up the outcome in a single toast. The state of
 * a batch sits in a shared AddRun; a step function takes the next link, hands it to the manager
 * and is called again by the answer. When no link is left, the same function selects the last item
 * added, chooses the toast and calls done.
 */
#include "app/model/app_model.h"
#include "core/model/localization.h"

namespace kesto {

namespace {

// What one call of add() has seen so far; shared by the steps that wait.
struct AddRun {
    std::vector<Url> links;
    std::optional<std::filesystem::path> directory;
    bool force = false;
    size_t next = 0;
    int added = 0;
    std::optional<Uuid> lastAdded;
    std::vector<std::string> errors;
    std::vector<std::string> duplicates;
    std::function<void()> done;
};

}  // namespace

void AppModel::add(std::vector<Url> links, std::optional<std::filesystem::path> directory,
                   bool force, std::function<void()> done) {
    auto run = std::make_shared<AddRun>();
    run->links = std::move(links);
    run->directory = std::move(directory);
    run->force = force;
    run->done = std::move(done);

    // One link at a time, in order: each waits for the manager's answer.
    auto step = std::make_shared<std::function<void()>>();
    *step = [self = std::weak_ptr<AppModel*>(m_self), run, weakStep = std::weak_ptr(step)] {
        auto alive = self.lock();
        if (!alive || !*alive) {
            return;
        }
        AppModel& model = **alive;
        if (run->next < run->links.size()) {
            // The index moves on before the manager is asked, because the answer runs this
            // function again and must find the next link.
            const Url link = run->links[run->next++];
            // The function knows itself only weakly, as a strong capture would be a cycle that is
            // never freed. The strong copy made here keeps it alive until the answer arrives.
            auto keep = weakStep.lock();
            model.m_manager->add(
                link, {}, std::nullopt, std::nullopt, run->directory, run->force,
                [run, link, keep](AddResult result) {
                    switch (result.kind) {
                        case AddResult::Kind::added:
                            ++run->added;
                            run->lastAdded = result.id;
                            break;
                        case AddResult::Kind::duplicate:
                            run->duplicates.push_back(result.message);
                            break;
                        case AddResult::Kind::failed:
                            run->errors.push_back(link.lastPathComponent() + ": " + result.message);
                            break;
                    }
                    (*keep)();
                });
            return;
        }
        if (run->lastAdded) {
            model.setSelection(run->lastAdded);
        }
        // Errors outrank successes, and successes outrank duplicates: of three links with one
        // failed and two added, only the failure is told.
        if (!run->errors.empty()) {
            model.say(Toast::Kind::error,
                      run->errors.size() == 1
                          ? L("Không tải được — %@", run->errors.front())
                          : L("%@ link lỗi. Ví dụ: %@", run->errors.size(), run->errors.front()));
        } else if (run->added > 0) {
            model.say(Toast::Kind::ok, run->added == 1
                                           ? L("Đã bắt đầu tải.")
                                           : L("Đã thêm %@ tệp vào hàng đợi.", run->added));
        } else if (!run->duplicates.empty()) {
            model.m_toastTask.cancel();
            model.m_toastHandler.reset();
            const Uuid actionID = Uuid::make();
            std::optional<std::string> button;
            // Forcing is offered for a single link only; a batch of duplicates shows the first
            // message without a button.
            if (run->links.size() == 1) {
                button = L("Vẫn tải lại");
            }
            model.setToast(Toast{Toast::Kind::info, run->duplicates.front(), button, actionID});
            model.m_pendingForce = run->links;
            model.m_toastTask =
                model.m_executor.after(std::chrono::seconds(10),
                                       [self = std::weak_ptr<AppModel*>(model.m_self), actionID] {
                                           auto alive = self.lock();
                                           if (!alive || !*alive) {
                                               return;
                                           }
                                           AppModel& m = **alive;
                                           // A newer toast has another identifier, so this timer
                                           // leaves it and its pending links alone.
                                           if (m.m_toast && m.m_toast->actionID == actionID) {
                                               m.setToast(std::nullopt);
                                               m.m_pendingForce.clear();
                                           }
                                       });
        }
        // Reached with an empty batch too, which shows no toast. If the model goes away midway,
        // done is not called.
        if (run->done) {
            run->done();
        }
    };
    // Each pending answer holds the chain; nothing else does.
    (*step)();
}

}  // namespace kesto
