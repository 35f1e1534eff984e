#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/engine/finish_journal.h"
#include "core/engine/name_request.h"
#include "core/engine/partial_marks.h"
#include "core/model/download_item.h"
#include "core/model/item_store.h"
#include "core/support/date.h"
#include "core/support/uuid.h"

namespace kesto {

class ItemList;

// What a start makes of what a crash or an undo left behind: the notes of
// downloads caught while their files were moved into place, the partial
// files no item claims, and a restored item whose name another took
// meanwhile. Every decision is a pure function of the list and of what was
// read from disk beforehand (look()); the manager reads the disk and carries
// the decisions out. Any thread; no state.
class StartupRecovery {
  public:
    // What the disk holds for one note, read without following a link: a
    // link under either name is nobody's download, whatever it points at.
    struct NotedFiles {
        // The size of a regular file under the final name.
        std::optional<int64_t> finalSize;
        // Anything under the partial file's name, a link included.
        bool partialThere = false;
        // The size of a regular file under the partial file's name.
        std::optional<int64_t> partialSize;
        bool operator==(const NotedFiles&) const = default;
    };
    static std::filesystem::path partialOf(const FinishJournal::Entry& entry);
    static NotedFiles look(const FinishJournal::Entry& entry);

    struct Finishing {
        enum class Kind {
            // The note names a folder or a name it may not: nothing is done.
            untrusted,
            // Nothing on disk to act on, or the item went on without it.
            none,
            // The file was moved into place: the item is completed.
            completed,
            // Stopped between the note and the move: every byte is in the
            // partial file, which the next run only moves.
            allBytes,
        };
        Kind kind = Kind::none;
        // The item of a note the list lacks, listed again (queued) before
        // `kind` applies to it.
        std::optional<DownloadItem> relist;
        bool operator==(const Finishing&) const = default;
    };
    // `listed` is the list's item of the note, if any; `finalNameFree`
    // whether no other item claims the final name.
    static Finishing finishing(const FinishJournal::Entry& entry, const DownloadItem* listed,
                               const NotedFiles& files, bool finalNameFree,
                               const std::filesystem::path& downloadFolder);
    // What a decision of kind completed or allBytes makes of the item.
    static void settle(Finishing::Kind kind, const FinishJournal::Entry& entry, DownloadItem& item,
                       Date now);

    // A file is claimed when a listed item has its mark's identifier or uses
    // its path, when a note of a finishing download names its item
    // (`noted`), or when `held` says so; the rest is removed when the list
    // was read whole, and otherwise kept: only a list read whole can tell
    // that a file is no item's. Any other reading (damage, a backup standing
    // in, an empty list beside a backup, no list at all) may have lost items
    // whose files these are: they stay, and for good.
    struct Orphans {
        // Left by a crash: no item claims them, and the list says so.
        std::vector<std::filesystem::path> remove;
        // No item claims them, but the list as read cannot tell: their mark
        // comes off, so that no later start takes them for orphans either.
        std::vector<std::filesystem::path> keep;
        bool operator==(const Orphans&) const = default;
    };
    // Whether something other than the list holds a partial file: a live
    // download, an item waiting for an undo.
    using Held = std::function<bool(const std::filesystem::path&)>;
    static Orphans orphans(ItemStore::Reading reading, const ItemList& list,
                           const std::set<Uuid>& noted,
                           const std::vector<PartialMarks::Found>& found, const Held& held);

    // The file of an item whose stored name was not plain, still on disk
    // under that name while the list shows the clean one: moved to the
    // clean name, or to the next free one, never over another file.
    struct NameMove {
        Uuid item;
        std::filesystem::path folder;
        // The stored name, and the name the list now shows.
        std::string from;
        std::string to;
        // The finished file, else the partial file.
        bool finished = false;
        std::filesystem::path fromPath() const;
        std::filesystem::path pathOf(const std::string& name) const;
        bool operator==(const NameMove&) const = default;
    };
    struct NameMoves {
        // In the list's order.
        std::vector<NameMove> moves;
        // By folder of a move, the names the list's other items hold there:
        // never chosen. Those of the items moving are not in it: whoever
        // carries the moves out takes each one's name as it goes.
        std::map<std::filesystem::path, std::unordered_set<std::string>> taken;
        bool operator==(const NameMoves&) const = default;
    };
    // One move per listed item of `renamed` whose name is still the clean
    // form of its stored one.
    static NameMoves nameMoves(const ItemList& list,
                               const std::vector<ItemStore::Renamed>& renamed);

    struct RestoredName {
        // The next free name.
        std::string name;
        // Whether its partial file may go with it: no other download can
        // have written in it. Else it starts again from nothing.
        bool carry = false;
        bool operator==(const RestoredName&) const = default;
    };
    // A restored item (listed) whose name another item took meanwhile, or
    // none when its name is still its own. `ownRunStopping`: its own run is
    // still stopping and holds its partial file; `heldByOther` tells of the
    // partial files other downloads hold.
    static std::optional<RestoredName> restoredName(const ItemList& list, const DownloadItem& item,
                                                    bool ownRunStopping,
                                                    const NameRequest::PartialClaimed& heldByOther);
};

}  // namespace kesto
