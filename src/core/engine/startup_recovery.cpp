#include "core/engine/startup_recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "core/engine/item_list.h"
#include "core/model/file_names.h"

namespace kesto {

namespace fs = std::filesystem;

fs::path StartupRecovery::partialOf(const FinishJournal::Entry& entry) {
    return DownloadItem::partPath(entry.directory, entry.fileName);
}

StartupRecovery::NotedFiles StartupRecovery::look(const FinishJournal::Entry& entry) {
    // lstat: a file's size read through a link is another file's, and a
    // crash leaves no link under either name.
    const auto regularSize = [](const fs::path& path, bool& there) -> std::optional<int64_t> {
        struct stat status {};
        there = ::lstat(path.c_str(), &status) == 0;
        if (!there || !S_ISREG(status.st_mode)) {
            return std::nullopt;
        }
        return static_cast<int64_t>(status.st_size);
    };
    NotedFiles files;
    bool finalThere = false;
    files.finalSize = regularSize(entry.directory / entry.finalName, finalThere);
    files.partialSize = regularSize(partialOf(entry), files.partialThere);
    return files;
}

StartupRecovery::Finishing StartupRecovery::finishing(const FinishJournal::Entry& entry,
                                                      const DownloadItem* listed,
                                                      const NotedFiles& files, bool finalNameFree,
                                                      const fs::path& downloadFolder) {
    const auto listedFolder = listed ? std::optional(listed->directory) : std::nullopt;
    if (!FinishJournal::trustworthy(entry, listedFolder, downloadFolder)) {
        return {Finishing::Kind::untrusted, std::nullopt};
    }
    // The note is written after the data was synced and before the move;
    // the move never replaces a file, so a file of the noted name and size
    // with no partial file beside it, and with no other item owning that
    // name, is this download's.
    const bool moved = files.finalSize == entry.size && !files.partialThere && finalNameFree;
    const bool allBytes = files.partialSize == entry.size;
    Finishing decision;
    if (!listed) {
        // Only the note knows of it when it was added and finished between
        // two saves; it comes back only with all its bytes on disk.
        if (entry.item.empty() || (!moved && !allBytes)) {
            return decision;
        }
        auto decoded = ItemStore::decode("[" + entry.item + "]");
        if (!decoded || decoded->items.size() != 1 || decoded->items[0].id != entry.id ||
            decoded->items[0].directory != entry.directory) {
            return decision;
        }
        decision.relist = std::move(decoded->items[0]);
        decision.relist->state = DownloadState::queued;
        listed = &*decision.relist;
    }
    if (listed->state == DownloadState::completed || listed->directory != entry.directory) {
        return decision;
    }
    decision.kind = moved      ? Finishing::Kind::completed
                    : allBytes ? Finishing::Kind::allBytes
                               : Finishing::Kind::none;
    return decision;
}

void StartupRecovery::settle(Finishing::Kind kind, const FinishJournal::Entry& entry,
                             DownloadItem& item, Date now) {
    if (kind != Finishing::Kind::completed && kind != Finishing::Kind::allBytes) {
        return;
    }
    item.totalBytes = entry.size;
    item.segments.clear();
    if (entry.size > 0) {
        item.segments.push_back(Segment{0, entry.size - 1, entry.size});
    }
    if (kind == Finishing::Kind::allBytes) {
        item.fileName = entry.fileName;
        return;
    }
    item.fileName = entry.finalName;
    item.state = DownloadState::completed;
    item.completedAt = now;
    item.errorMessage.reset();
    item.networkFailure = false;
}

StartupRecovery::Orphans StartupRecovery::orphans(ItemStore::Reading reading, const ItemList& list,
                                                  const std::set<Uuid>& noted,
                                                  const std::vector<PartialMarks::Found>& found,
                                                  const Held& held) {
    Orphans orphans;
    const bool whole = reading == ItemStore::Reading::whole;
    for (const PartialMarks::Found& partial : found) {
        const bool claimed = list.find(partial.item) != nullptr || noted.contains(partial.item) ||
                             list.partialInUse(partial.path) || (held && held(partial.path));
        if (claimed) {
            continue;
        }
        (whole ? orphans.remove : orphans.keep).push_back(partial.path);
    }
    return orphans;
}

fs::path StartupRecovery::NameMove::fromPath() const {
    return pathOf(from);
}

fs::path StartupRecovery::NameMove::pathOf(const std::string& name) const {
    return finished ? folder / name : DownloadItem::partPath(folder, name);
}

StartupRecovery::NameMoves StartupRecovery::nameMoves(
    const ItemList& list, const std::vector<ItemStore::Renamed>& renamed) {
    NameMoves plan;
    if (renamed.empty()) {
        return plan;
    }
    // A backup standing in for a damaged list may name an item twice, once
    // under a name the list no longer holds: only the one the listed item's
    // name comes from counts.
    std::unordered_map<Uuid, std::vector<const std::string*>> stored;
    for (const ItemStore::Renamed& entry : renamed) {
        stored[entry.item].push_back(&entry.storedName);
    }
    std::unordered_set<Uuid> moving;
    for (const DownloadItem& item : list.items()) {
        const auto names = stored.find(item.id);
        if (names == stored.end()) {
            continue;
        }
        const auto from = std::ranges::find_if(names->second, [&](const std::string* name) {
            return FileNames::sanitize(*name) == item.fileName;
        });
        if (from == names->second.end()) {
            continue;
        }
        plan.moves.push_back({.item = item.id,
                              .folder = item.directory,
                              .from = **from,
                              .to = item.fileName,
                              .finished = item.state == DownloadState::completed});
        plan.taken.try_emplace(item.directory);
        moving.insert(item.id);
        stored.erase(names);
    }
    // One more walk of the list, for the few folders concerned.
    for (const DownloadItem& item : list.items()) {
        const auto folder = plan.taken.find(item.directory);
        if (folder != plan.taken.end() && !moving.contains(item.id)) {
            folder->second.insert(item.fileName);
        }
    }
    return plan;
}

std::optional<StartupRecovery::RestoredName> StartupRecovery::restoredName(
    const ItemList& list, const DownloadItem& item, bool ownRunStopping,
    const NameRequest::PartialClaimed& heldByOther) {
    if (item.state == DownloadState::completed) {
        return std::nullopt;  // a finished file is on disk under its own name
    }
    const NameRequest request{
        .folder = item.directory, .name = item.fileName, .owner = item.id, .ownFileOnDisk = true};
    if (request.isFree(list, heldByOther)) {
        return std::nullopt;
    }
    // Another unfinished item of that name, or another download holding the
    // file, may have written into it: its bytes are not trusted then.
    const bool shared = heldByOther(item.partPath()) ||
                        std::ranges::any_of(list.items(), [&](const DownloadItem& other) {
                            return other.id != item.id && other.state != DownloadState::completed &&
                                   other.directory == item.directory &&
                                   other.fileName == item.fileName;
                        });
    return RestoredName{request.freeName(list, heldByOther), !shared && !ownRunStopping};
}

}  // namespace kesto
