#include "app/model/app_model.h"
#include "core/engine/link_batch.h"
#include "core/model/localization.h"

namespace kesto {

namespace {

// What one call of add() has seen so far, in the order of its links.
struct AddRun {
    std::vector<Url> links;
    int added = 0;
    std::optional<Uuid> lastAdded;
    std::vector<std::string> errors;
    std::vector<std::string> duplicates;
};

}  // namespace

void AppModel::add(std::vector<Url> links, std::optional<std::filesystem::path> directory,
                   bool force, std::function<void()> done) {
    auto run = std::make_shared<AddRun>();
    run->links = std::move(links);
    std::vector<LinkBatch::Link> batch;
    batch.reserve(run->links.size());
    for (const Url& link : run->links) {
        LinkBatch::Link& added = batch.emplace_back(link);
        added.directory = directory;
        added.force = force;
    }

    // Several links are probed at once; their results come back in the
    // given order, so the summary reads as if they were added one by one.
    auto each = [run](size_t index, const AddResult& result) {
        switch (result.kind) {
            case AddResult::Kind::added:
                ++run->added;
                run->lastAdded = result.id;
                break;
            case AddResult::Kind::duplicate:
                run->duplicates.push_back(result.message);
                break;
            case AddResult::Kind::failed:
                run->errors.push_back(run->links[index].lastPathComponent() + ": " +
                                      result.message);
                break;
        }
    };
    auto finish = [self = std::weak_ptr<AppModel*>(m_self), run, done = std::move(done)] {
        auto alive = self.lock();
        if (!alive || !*alive) {
            return;
        }
        AppModel& model = **alive;
        if (run->lastAdded) {
            model.setSelection(run->lastAdded);
        }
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
                                           if (m.m_toast && m.m_toast->actionID == actionID) {
                                               m.setToast(std::nullopt);
                                               m.m_pendingForce.clear();
                                           }
                                       });
        }
        if (done) {
            done();
        }
    };
    LinkBatch::run(m_executor, *m_manager, std::move(batch), std::move(each), std::move(finish));
}

}  // namespace kesto
