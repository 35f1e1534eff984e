#include "core/support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include "core/support/uuid.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

FileStamp stampOf(const struct stat& st) {
    return {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
            static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

std::optional<FileStamp> fileStamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return stampOf(st);
}

std::expected<void, std::error_code> writeFileAtomically(
    const fs::path& path, std::string_view data, mode_t mode,
    const std::optional<FileStamp>& changedAt) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path tmp =
        dir / ("." + path.filename().string() + "." + Uuid::make().string() + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return std::unexpected(lastError());
    auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(ec);
    };
    // The umask may have narrowed the mode; the caller's mode is what it asked for.
    if (::fchmod(fd, mode) != 0)
        return fail(lastError());
    if (!writeAll(fd, data))
        return fail(lastError());
    if (changedAt) {
        const struct timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(changedAt->seconds), static_cast<long>(changedAt->nanoseconds)}};
        if (::futimens(fd, times) != 0)
            return fail(lastError());
    }
    if (::fsync(fd) != 0)
        return fail(lastError());
    if (::close(fd) != 0) {
        auto ec = lastError();
        ::unlink(tmp.c_str());
        return std::unexpected(ec);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto ec = lastError();
        ::unlink(tmp.c_str());
        return std::unexpected(ec);
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

namespace {

// The whole file as a std::string or a LargeBuffer, room made for its length
// at once.
template <class Bytes>
std::expected<Bytes, std::error_code> readInto(const fs::path& path, size_t maxBytes,
                                               bool followSymlinks,
                                               const BackgroundWork::Spread& spread = {},
                                               std::optional<FileStamp>* stamp = nullptr) {
    int fd =
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followSymlinks ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return std::unexpected(lastError());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        auto ec = lastError();
        ::close(fd);
        return std::unexpected(ec);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (static_cast<size_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    Bytes out;
    if constexpr (std::is_same_v<Bytes, LargeBuffer>) {
        out.reserve(static_cast<size_t>(st.st_size), spread);
    } else {
        out.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto ec = lastError();
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > maxBytes) {
            ::close(fd);
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        }
    }
    if (stamp != nullptr) {
        struct stat after {};
        const bool still = ::fstat(fd, &after) == 0 && stampOf(after) == stampOf(st) &&
                           static_cast<size_t>(st.st_size) == out.size();
        *stamp = still ? std::optional(stampOf(st)) : std::nullopt;
    }
    ::close(fd);
    return out;
}

}  // namespace

std::expected<std::string, std::error_code> readFile(const fs::path& path, size_t maxBytes,
                                                     bool followSymlinks) {
    return readInto<std::string>(path, maxBytes, followSymlinks);
}

std::expected<LargeBuffer, std::error_code> readLargeFile(const fs::path& path, size_t maxBytes,
                                                          const BackgroundWork::Spread& spread,
                                                          std::optional<FileStamp>* stamp) {
    return readInto<LargeBuffer>(path, maxBytes, true, spread, stamp);
}

}  // namespace kesto
