#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/support/uuid.h"

namespace kesto {

// The process-wide table of partial files held by running downloaders, so
// that two downloads never write into the same partial file.
class PartClaims {
  public:
    struct Claim {
        // False while an earlier downloader of the same item still holds it.
        bool granted = false;
        // Set when another item held the name and this one had to move to a
        // free name; the run then starts from nothing.
        std::optional<std::string> newFileName;
        // The partial file now held.
        std::filesystem::path path;
    };

    // The partial file of `fileName` in `directory`: "." + name + ".kesto".
    static std::filesystem::path partPath(const std::filesystem::path& directory,
                                          const std::string& fileName);

    // Claims the partial file of `fileName` for `owner` (a downloader's
    // identity) serving `item`. A name counts as taken when a final file, a
    // claim or a partial file on disk uses it: a paused item's partial file
    // must never be taken over by another item.
    static Claim claim(const void* owner, const Uuid& item, const std::filesystem::path& directory,
                       const std::string& fileName);
    // Gives the path back when `owner` still holds it.
    static void release(const void* owner, const std::filesystem::path& path);
    static bool isClaimed(const std::filesystem::path& path);
};

}  // namespace kesto
