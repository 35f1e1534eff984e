#pragma once

#include <vector>

#include "core/model/download_item.h"

class QMenu;

namespace kesto {

struct ModelParts;

// The context menu of one download: every operation that makes sense in the
// item's state, nothing shown disabled.
class ItemMenu {
  public:
    enum class Entry {
        open,
        reveal,
        pause,
        resume,
        newLink,
        prioritize,
        restart,
        sourcePage,
        speedLimit,
        copyLink,
        divider,
        remove,
        trash
    };
    // The entries for an item, top to bottom.
    static std::vector<Entry> entries(const DownloadItem& item);
    // Fills `menu` for the item as it is now; the actions look the item up
    // again when chosen.
    static void fill(QMenu& menu, const ModelParts& parts, const DownloadItem& item);
};

}  // namespace kesto
