#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/support/uuid.h"

namespace kesto {

// The partial files held by the running downloaders of one factory, so that
// two downloads never write into the same partial file.
//
// Threads: any; every use holds the table's lock. Each downloader shares the
// table with its factory, so that the table outlives the last downloader
// whichever thread lets it go.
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

    // Claims the partial file of `fileName` for `owner` (a downloader's
    // identity) serving `item`. A name counts as taken when a final file, a
    // claim or a partial file on disk uses it: a paused item's partial file
    // must never be taken over by another item.
    Claim claim(const void* owner, const Uuid& item, const std::filesystem::path& directory,
                const std::string& fileName);
    // Gives the path back when `owner` still holds it.
    void release(const void* owner, const std::filesystem::path& path);
    bool isClaimed(const std::filesystem::path& path) const;

    // The item list the downloaders' partial files belong to (its absolute
    // path): downloaders mark each partial file with it, so that one left
    // behind by a crash is known to be this list's.
    void setOwner(std::string owner);
    std::string owner() const;

  private:
    struct Holder {
        const void* owner = nullptr;
        Uuid item;
    };
    mutable std::mutex m_lock;
    std::map<std::string, Holder> m_claims;
    std::string m_owner;
};

}  // namespace kesto
