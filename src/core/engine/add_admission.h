#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/engine/add_request.h"
#include "core/engine/link_prober.h"
#include "core/model/download_item.h"
#include "core/model/kesto_settings.h"

namespace kesto {

class ItemList;

// What becomes of a link being added, as functions of what the manager knows:
// the request, the list, the settings, the probe's answer and what the disk
// holds. They change nothing and read the disk only through the `Disk` they
// are given, so that every combination can be checked from a table; the
// manager applies the answers (lists, erases, resumes, probes, names).
// Main thread, as the list they read.
class AddAdmission {
  public:
    // Before any request: the link against the list.
    struct Entry {
        enum class Kind {
            // Not a link that is downloaded: `message`.
            refused,
            // The item at `position` has the link already: `message`.
            duplicate,
            // The failed item at `position`, of known size, takes the
            // request's headers and source page and is queued again.
            resume,
            // The failed item at `position`, of unknown size, goes (nothing
            // it received can be trusted); the link is then added anew.
            startOver,
            // A new item named `name` in `folder` is listed as probing, and
            // the link is probed.
            probe,
        };
        Kind kind = Kind::refused;
        size_t position = 0;
        std::string message = {};
        std::string name = {};
        std::filesystem::path folder = {};

        bool operator==(const Entry&) const = default;
    };
    // `request.directory`, when given, is absolute already.
    static Entry enter(const AddRequest& request, const ItemList& list,
                       const KestoSettings& settings);

    // What the rules ask of the disk.
    struct Disk {
        // The size of the regular file at a path; none when there is none.
        std::function<std::optional<int64_t>(const std::filesystem::path&)> fileSize;
        // The folder a kind of file is sorted into under a base folder.
        std::function<std::filesystem::path(FileCategory, const std::filesystem::path&)>
            categoryFolder;
    };
    // The real file system.
    static Disk realDisk();

    // After the probe: what its answer makes of the item listed for the link.
    struct Probed {
        enum class Kind {
            // The item stays listed as `item`, failed: `message`.
            failed,
            // A stream, not a file: the item goes; `message`.
            refused,
            // A file of that name and size is on disk already: the item goes;
            // `message`.
            duplicate,
            // The item is queued as `item`, once its name is made one that
            // nothing else holds.
            accepted,
        };
        Kind kind = Kind::failed;
        DownloadItem item = {};
        std::string message = {};
    };
    // `listed` is the probing item enter() had listed for `request`.
    static Probed probed(const AddRequest& request, DownloadItem listed,
                         const LinkProber::Outcome& outcome, const KestoSettings& settings,
                         bool networkUp, const Disk& disk);
};

}  // namespace kesto
