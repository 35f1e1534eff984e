#include "core/engine/final_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/model/file_names.h"

namespace kesto {

namespace {

// Tries again with the next free name when another file took the chosen one
// between the check and the move.
constexpr int kMaxAttempts = 64;

}  // namespace

int moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
    // File systems without the flag: a hard link fails on an existing name.
    return detail::moveByLink(from, to, ::unlink);
}

int detail::moveByLink(const std::filesystem::path& from, const std::filesystem::path& to,
                       int (*unlinkFile)(const char*)) {
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    if (unlinkFile(from.c_str()) != 0) {
        // One file under two names would be resumed into and shown as done
        // at once: take the new name back and report the failure.
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

std::expected<std::string, std::string> moveIntoPlace(
    const std::filesystem::path& part, const std::filesystem::path& directory,
    const std::string& fileName,
    const std::function<void(const std::string& name)>& beforeEachAttempt) {
    std::set<std::string> taken;
    int error = EEXIST;
    for (int attempt = 0; attempt < kMaxAttempts && error == EEXIST; ++attempt) {
        const std::string name = FileNames::unique(fileName, directory, taken);
        if (beforeEachAttempt) {
            beforeEachAttempt(name);
        }
        error = moveNoReplace(part, directory / name);
        if (error == 0) {
            return name;
        }
        taken.insert(name);
    }
    return std::unexpected(std::string(std::strerror(error)));
}

}  // namespace kesto
