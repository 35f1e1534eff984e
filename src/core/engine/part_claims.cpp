/*
 * Keeps a table, keyed by partial file path as text, of which downloader holds a path and for
 * which item. Claiming grants a path that is free or already the caller's, refuses one that
 * another downloader holds for the same item, and otherwise moves the caller to a new name. One
 * lock spans the search and the entry, so two threads cannot be granted the same name.
 */
#include "core/engine/part_claims.h"

#include <set>

#include "core/model/download_item.h"
#include "core/model/file_names.h"

namespace kesto {

namespace {

// The entry itself is examined, not what a link points at, so a dangling link counts as existing.
bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
               std::filesystem::file_type::not_found &&
           !error;
}

// Bounds the search for a name whose partial file is free as well.
constexpr int kMaxNameTries = 10'000;

}  // namespace

PartClaims::Claim PartClaims::claim(const void* owner, const Uuid& item,
                                    const std::filesystem::path& directory,
                                    const std::string& fileName) {
    std::lock_guard lock(m_lock);
    auto& table = m_claims;
    Claim result;
    result.path = DownloadItem::partPath(directory, fileName);
    const auto it = table.find(result.path.string());
    if (it == table.end() || it->second.owner == owner) {
        table[result.path.string()] = Holder{owner, item};
        result.granted = true;
        return result;
    }
    if (it->second.item == item) {
        return result;
    }
    // Another item downloads under this name in this folder: move to a name
    // that no final file, no claim and no partial file uses.
    std::set<std::string> taken;
    for (const auto& [path, holder] : table) {
        const std::filesystem::path claimed(path);
        const std::string file = claimed.filename().string();
        if (claimed.parent_path() != directory) {
            continue;
        }
        // Keys name partial files, but the search below compares final names, so each is turned
        // back first.
        if (const auto name = DownloadItem::nameOfPart(file)) {
            taken.emplace(*name);
        }
    }
    std::string candidate = fileName;
    for (int i = 0; i < kMaxNameTries; ++i) {
        candidate = FileNames::unique(fileName, directory, taken);
        if (!pathExists(DownloadItem::partPath(directory, candidate))) {
            break;
        }
        // With a.zip claimed, a (2).zip may come first; if its partial file exists, the name joins
        // the set so that the next round gives another, such as a (3).zip.
        taken.insert(candidate);
    }
    result.path = DownloadItem::partPath(directory, candidate);
    result.newFileName = candidate;
    result.granted = true;
    table[result.path.string()] = Holder{owner, item};
    return result;
}

void PartClaims::release(const void* owner, const std::filesystem::path& path) {
    std::lock_guard lock(m_lock);
    const auto it = m_claims.find(path.string());
    // A downloader refused by claim() was given the path too; without the owner test its release
    // would drop the claim of the one still holding it.
    if (it != m_claims.end() && it->second.owner == owner) {
        m_claims.erase(it);
    }
}

bool PartClaims::isClaimed(const std::filesystem::path& path) const {
    std::lock_guard lock(m_lock);
    return m_claims.contains(path.string());
}

void PartClaims::setOwner(std::string owner) {
    std::lock_guard lock(m_lock);
    m_owner = std::move(owner);
}

std::string PartClaims::owner() const {
    std::lock_guard lock(m_lock);
    return m_owner;
}

}  // namespace kesto
