#include "core/engine/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/model/localization.h"

namespace kesto::PartialFile {

namespace {

bool regularOfMine(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace

std::string describeTaken(const std::filesystem::path& path) {
    return L("%@ không phải tệp thường của bạn (có thể là liên kết tới nơi khác)",
             path.filename().string());
}

std::expected<Opened, std::string> openForWriting(const std::filesystem::path& path) {
    // Non-blocking so that a pipe without a reader fails at once instead of
    // holding the download's thread; a regular file ignores the flag.
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Opened opened;
    opened.fd = ::open(path.c_str(), flags);
    if (opened.fd < 0 && errno == ENOENT) {
        // Exclusive: a link put there since the first try is not followed
        // either.
        opened.fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
        opened.created = opened.fd >= 0;
    }
    if (opened.fd < 0) {
        const int error = errno;
        // ELOOP: a link; EISDIR: a folder; ENXIO: a pipe no one reads.
        if (error == ELOOP || error == EISDIR || error == ENXIO || error == EEXIST) {
            return std::unexpected(describeTaken(path));
        }
        return std::unexpected(std::string(std::strerror(error)));
    }
    struct stat info {};
    if (::fstat(opened.fd, &info) != 0 || !regularOfMine(info)) {
        ::close(opened.fd);
        return std::unexpected(describeTaken(path));
    }
    const int status = ::fcntl(opened.fd, F_GETFL);
    if (status >= 0) {
        ::fcntl(opened.fd, F_SETFL, status & ~O_NONBLOCK);
    }
    return opened;
}

bool takenByOther(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return errno != ENOENT;
    }
    return !regularOfMine(info);
}

bool namesOpenFile(const std::filesystem::path& path, int fd) {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           S_ISREG(named.st_mode) && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace kesto::PartialFile
