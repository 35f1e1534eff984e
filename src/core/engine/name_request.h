#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/support/uuid.h"

namespace kesto {

class ItemList;

// A file name wanted for a download in a folder. Every place that names a
// download (a new link, the copy of a finished one, a finished file found
// again after a crash) asks the same question of it, so that two downloads
// never end up writing one partial file or naming one finished file.
// Main thread, as the list it reads.
struct NameRequest {
    std::filesystem::path folder;
    std::string name;
    // The listed item the name is for: its own use of a name does not count.
    std::optional<Uuid> owner;
    // The file under the name on disk is the owner's own (its finished file,
    // found again after a crash).
    bool ownFileOnDisk = false;

    // Whether a download the list does not show holds a partial file: a
    // live one, or one taken out of the list while its removal may be undone.
    using PartialClaimed = std::function<bool(const std::filesystem::path&)>;

    // Whether `candidate` is free for this request: no file or folder of
    // that name in the folder, no listed item in any state named so there,
    // no unlisted download holding its partial file, and nothing but a
    // regular file of this user under the partial file's name. Reads the
    // disk, the list and the claims; changes nothing.
    bool isFree(const std::string& candidate, const ItemList& list,
                const PartialClaimed& claimed) const;
    bool isFree(const ItemList& list, const PartialClaimed& claimed) const {
        return isFree(name, list, claimed);
    }
    // The name itself when free, else the first free numbered name
    // ("name (2).ext", ...).
    std::string freeName(const ItemList& list, const PartialClaimed& claimed) const;
};

}  // namespace kesto
