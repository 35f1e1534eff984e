#include "core/engine/name_request.h"

#include "core/engine/item_list.h"
#include "core/engine/partial_file.h"
#include "core/model/download_item.h"
#include "core/model/file_names.h"

namespace kesto {

namespace fs = std::filesystem;

bool NameRequest::isFree(const std::string& candidate, const ItemList& list,
                         const PartialClaimed& claimed) const {
    if (list.holdsName(folder, candidate, owner)) {
        return false;
    }
    // A listed item's partial file goes with its name; a live download may
    // have moved to another name that its item does not show yet.
    const fs::path partial = DownloadItem::partPath(folder, candidate);
    if (claimed && claimed(partial)) {
        return false;
    }
    // A download under this name would write through whatever stands there.
    if (PartialFile::takenByOther(partial)) {
        return false;
    }
    if (ownFileOnDisk && candidate == name) {
        return true;
    }
    std::error_code error;
    // A dangling link still occupies the name.
    return !fs::exists(fs::symlink_status(folder / candidate, error));
}

std::string NameRequest::freeName(const ItemList& list, const PartialClaimed& claimed) const {
    if (isFree(list, claimed)) {
        return name;
    }
    return FileNames::unique(name, folder, [&](const std::string& candidate) {
        return !isFree(candidate, list, claimed);
    });
}

}  // namespace kesto
