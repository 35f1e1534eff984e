/*
 * Ties a partial file to its item and owner through an extended attribute on the file itself, so
 * the tie outlasts the process. Marks are set through an open descriptor and removed through one
 * or by path; a scan of folders then returns the files whose mark names the given owner. Files
 * whose mark cannot be read or parsed are left out without an error.
 */
#include "core/engine/partial_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "core/model/download_item.h"

namespace kesto::PartialMarks {

namespace {

// The mark's text: the item, a line feed, the owner.
std::string markText(const std::string& owner, const Uuid& item) {
    // The item comes first, so splitting at the first line feed returns the owner whole even if it
    // contains line feeds itself.
    return item.string() + "\n" + owner;
}

}  // namespace

void mark(int fd, const std::string& owner, const Uuid& item) {
    const std::string text = markText(owner, item);
    // A file system that takes no user attributes leaves the file unmarked:
    // it is then never removed as an orphan, which is the safe side.
    [[maybe_unused]] const int ignored = ::fsetxattr(fd, kAttribute, text.data(), text.size(), 0);
}

void unmark(int fd) {
    [[maybe_unused]] const int ignored = ::fremovexattr(fd, kAttribute);
}

void unmarkFile(const std::filesystem::path& path) {
    // Acts on the entry itself: a link at the path does not cost its target the mark.
    [[maybe_unused]] const int ignored = ::lremovexattr(path.c_str(), kAttribute);
}

std::vector<Found> markedIn(const std::vector<std::filesystem::path>& folders,
                            const std::string& owner) {
    std::vector<Found> found;
    const uid_t me = ::geteuid();
    // Subfolders are not entered, and a folder given twice yields its files twice.
    for (const auto& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            continue;
        }
        const int dirFd = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (!DownloadItem::nameOfPart(name)) {
                continue;
            }
            struct stat info {};
            if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(info.st_mode) || info.st_uid != me) {
                continue;
            }
            const std::filesystem::path path = folder / entry->d_name;
            // lgetxattr: never the attributes of whatever a link points at.
            std::array<char, 4096> buffer{};
            const ssize_t size =
                ::lgetxattr(path.c_str(), kAttribute, buffer.data(), buffer.size());
            // Zero is an empty mark; -1 covers a missing one and one longer than the buffer, which
            // fails with ERANGE instead of being cut short.
            if (size <= 0) {
                continue;
            }
            const std::string_view text(buffer.data(), static_cast<size_t>(size));
            const size_t newline = text.find('\n');
            if (newline == std::string_view::npos || text.substr(newline + 1) != owner) {
                continue;
            }
            if (const auto item = Uuid::parse(text.substr(0, newline))) {
                found.push_back({path, *item});
            }
        }
        ::closedir(dir);
    }
    return found;
}

}  // namespace kesto::PartialMarks
