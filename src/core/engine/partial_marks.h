#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/support/uuid.h"

// What makes a partial file this program's: a mark the downloader writes on
// the open file, an extended attribute naming the item list the download
// belongs to and its item. Files a crash left behind can then be told from
// files of another list (a second instance), of another user or of another
// program that merely look alike. A file system without user attributes
// leaves the file unmarked, and an unmarked file is never taken for one of
// ours.
//
// Plain file-system calls; any thread.
namespace kesto::PartialMarks {

inline constexpr const char* kAttribute = "user.kesto.partial";

// Marks the open partial file of `item` as belonging to the list `owner`
// (the list file's absolute path). Best effort.
void mark(int fd, const std::string& owner, const Uuid& item);
// Takes the mark off, before the file becomes a finished file.
void unmark(int fd);
// The same by path, never through a symbolic link. Best effort.
void unmarkFile(const std::filesystem::path& path);

struct Found {
    std::filesystem::path path;
    Uuid item;
};
// The partial files (DownloadItem::partPath) directly inside `folders` that
// are regular files of this user, not symbolic links, and carry the mark of
// `owner`, each with the item it names.
std::vector<Found> markedIn(const std::vector<std::filesystem::path>& folders,
                            const std::string& owner);

}  // namespace kesto::PartialMarks
