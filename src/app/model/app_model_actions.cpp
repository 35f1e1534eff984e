/*
 * Carries out what the user asks of a single item: open, reveal, remove, restart or give it a new
 * link. Removal from the list has two stages: the item is detached into m_detached, and then
 * either the toast's undo restores it or a timer discards it for good. Callbacks that run later
 * hold a weak handle to the model and check both the handle and the pointer in it before touching
 * anything. Names in messages go through shortName().
 */
#include <chrono>

#include "app/model/app_model.h"
#include "core/model/localization.h"
#include "core/support/unicode.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

}  // namespace

void AppModel::open(const DownloadItem& item) {
    const fs::path file = item.directory / item.fileName;
    if (!present(file)) {
        fileMissing(item);
        return;
    }
    count(UsageEvent::fileOpen);
    m_desktop.openFile(file);
}

void AppModel::reveal(const DownloadItem& item) {
    count(UsageEvent::fileReveal);
    const bool completed = item.state == DownloadState::completed;
    fs::path target = completed ? item.directory / item.fileName : item.directory;
    if (!present(target)) {
        if (completed) {
            fileMissing(item);
            return;
        }
        target = item.directory.parent_path();
    }
    m_desktop.reveal(target);
}

// Link and folder are copied, since the item may be gone when the button is pressed. The handle is
// checked once at the press and again in the posted call, because the model may be destroyed
// between the two. The final true forces the add past the duplicate check that the still listed
// item could trip.
void AppModel::fileMissing(const DownloadItem& item) {
    offer(Toast::Kind::error,
          L("Không thấy tệp %@ — có thể đã bị xoá hoặc chuyển chỗ.", shortName(item.fileName, 32)),
          L("Tải lại"), std::nullopt,
          [self = weakSelf(), url = item.url, directory = item.directory] {
              auto alive = self.lock();
              if (!alive || !*alive) {
                  return;
              }
              (*alive)->m_executor.post([self, url, directory] {
                  if (auto alive = self.lock(); alive && *alive) {
                      (*alive)->add({url}, directory, true);
                  }
              });
          });
}

void AppModel::removeFromList(const Uuid& id) {
    auto detached = m_manager->detach(id);
    if (!detached) {
        return;
    }
    if (m_selection == id) {
        setSelection(std::nullopt);
    }
    const bool completed = detached->item.state == DownloadState::completed;
    const std::string name = shortName(detached->item.fileName, 32);
    // The discard belongs to this removal alone: undoing cancels it, so a
    // later removal of the same item gets its own full window.
    Removal& removal = m_detached[id];
    removal.detached = std::move(*detached);
    // One second longer than the 10 seconds the undo toast is given below, so the item is still
    // held for as long as the button is offered.
    removal.discard = m_executor.after(std::chrono::seconds(11), [self = weakSelf(), id] {
        auto alive = self.lock();
        if (!alive || !*alive) {
            return;
        }
        AppModel& model = **alive;
        auto found = model.m_detached.find(id);
        if (found == model.m_detached.end()) {
            return;
        }
        // Copied out, because erasing the entry destroys the item that discardDetached() still
        // needs.
        const DownloadItem item = found->second.detached.item;
        // Erasing an entry cancels its timer; detaching first keeps this callback from cancelling
        // itself while it runs.
        found->second.discard.detach();  // this timer is running now
        model.m_detached.erase(found);
        model.m_manager->discardDetached(item);
    });
    offer(Toast::Kind::info,
          completed ? L("Đã bỏ %@ khỏi danh sách — tệp vẫn còn trên đĩa.", name)
                    : L("Đã bỏ %@ khỏi danh sách.", name),
          L("Hoàn tác"), 10.0, [self = weakSelf(), id] {
              auto alive = self.lock();
              if (!alive || !*alive) {
                  return;
              }
              AppModel& model = **alive;
              auto found = model.m_detached.find(id);
              // No entry means the item was already discarded or restored, so a late press does
              // nothing.
              if (found == model.m_detached.end()) {
                  return;
              }
              const DetachedItem back = std::move(found->second.detached);
              model.m_detached.erase(found);  // cancels its discard
              model.m_manager->restore(back.item, static_cast<int64_t>(back.index), back.wasActive);
              model.setSelection(back.item.id);
          });
}

void AppModel::removeAndTrash(const Uuid& id) {
    const DownloadItem* found = m_manager->find(id);
    if (!found) {
        return;
    }
    // Read before remove(), after which found must not be used.
    const bool completed = found->state == DownloadState::completed;
    const std::string name = shortName(found->fileName, 32);
    if (m_selection == id) {
        setSelection(std::nullopt);
    }
    const bool trashed = m_manager->remove(id, true);
    if (!completed) {
        say(Toast::Kind::ok, L("Đã bỏ %@ khỏi danh sách.", name));
    } else if (trashed) {
        say(Toast::Kind::ok, L("Đã chuyển %@ vào Thùng rác.", name));
    } else {
        say(Toast::Kind::error, L("Không chuyển được %@ vào Thùng rác.", name));
    }
}

void AppModel::restart(const Uuid& id) {
    const auto fresh = m_manager->restart(id);
    if (!fresh) {
        return;
    }
    if (const DownloadItem* copy = m_manager->find(*fresh)) {
        setSelection(copy->id);
        say(Toast::Kind::info, L("Đang tải lại thành bản mới %@ — tệp cũ vẫn giữ nguyên.",
                                 shortName(copy->fileName, 32)));
    }
}

std::string AppModel::replaceMessage(const ReplaceError& error) const {
    // The manager gives the sizes as plain counts; the window shows sizes
    // in its own format.
    if (error.kind == ReplaceError::Kind::differentFile) {
        return L("Link mới là tệp khác (dung lượng %@ thay vì %@)", formatBytes(error.newSize),
                 formatBytes(error.itemSize));
    }
    return error.errorDescription();
}

// done gets a text when the link is refused and nothing when it is accepted. It may be empty, and
// it is not called at all if the model is gone when the manager answers.
void AppModel::replaceLink(const Uuid& id, const std::string& text,
                           std::function<void(std::optional<std::string>)> done) {
    const std::string trimmed = unicode::trimWhitespace(text);
    const auto link = Url::parse(trimmed);
    // Url keeps the scheme in lower case, so "HTTPS://" is accepted too.
    if (!link || !link->scheme().starts_with("http")) {
        if (done) {
            done(L("Đây không phải link http/https."));
        }
        return;
    }
    // The third argument is for request headers; a link typed as text brings none.
    m_manager->replaceLink(
        id, *link, std::nullopt,
        [self = weakSelf(), done = std::move(done)](std::expected<void, ReplaceError> result) {
            auto alive = self.lock();
            if (!alive || !*alive) {
                return;
            }
            if (!result) {
                if (done) {
                    done((*alive)->replaceMessage(result.error()));
                }
                return;
            }
            (*alive)->say(Toast::Kind::ok, L("Đã nhận link mới — đang tải tiếp từ chỗ dở."));
            if (done) {
                done(std::nullopt);
            }
        });
}

void AppModel::discardDetachedNow() {
    // The entries move to a local map first, so the loop works on its own copy and m_detached is
    // already empty if a discard leads back into the model. Cancelling each timer prevents a
    // second discard of the same item.
    auto removals = std::move(m_detached);
    m_detached.clear();
    for (auto& [id, removal] : removals) {
        removal.discard.cancel();
        m_manager->discardDetached(removal.detached.item);
    }
}

// Counts characters as the reader sees them, not bytes, and cuts the middle out. With max 32, the
// 38 characters of "annual-report-2023-final-version-b.pdf" have the extension "pdf", so tail is 3
// + 5 = 8 (the extension, its dot and four more) and head is 32 - 8 - 1 = 23. That gives
// "annual-report-2023-fina…on-b.pdf", exactly 32 long.
std::string AppModel::shortName(const std::string& name, size_t max) {
    const auto characters = unicode::graphemes(name);
    if (characters.size() <= max) {
        return name;
    }
    // The extension as path functions see it: after the last dot, none for
    // a name that is only a dot and letters.
    std::string extension;
    if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        extension = name.substr(dot + 1);
    }
    const size_t extensionLength = unicode::graphemeCount(extension);
    const size_t tail =
        (!extension.empty() && extensionLength < 9) ? extensionLength + 5 : size_t(8);
    const size_t head = max > tail + 1 ? max - tail - 1 : 0;
    std::string out;
    for (size_t i = 0; i < head; ++i) {
        out += characters[i];
    }
    out += "…";
    // The subtraction needs a name of at least tail characters. With max 32 the name has 33 or
    // more here, and tail is at most 8 + 5 = 13.
    for (size_t i = characters.size() - tail; i < characters.size(); ++i) {
        out += characters[i];
    }
    return out;
}

}  // namespace kesto
