/*
 * Replaces files in one step, compares a file with bytes in memory, and reads whole files up to a
 * size limit. A write goes to a uniquely named temporary file that is synced and then renamed over
 * the target, so the target's name never refers to half-written data. Both kinds of reading open
 * without blocking and check the type on the open descriptor, so the file checked is the file
 * read. System errors from writing and reading are returned as error codes, while the comparison
 * answers false.
 */
#include "core/support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/support/uuid.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

// Must be called before any other system call, since cleanup such as close() or unlink() can
// overwrite errno.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

// write() may accept only part of the data, so the rest is offered again until nothing is left; an
// interrupted call is simply repeated.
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

}  // namespace

std::expected<void, std::error_code> writeFileAtomically(const fs::path& path,
                                                         std::string_view data, mode_t mode) {
    // A bare file name has no parent path, and its folder is then the current one.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The temporary file has to be in the target's folder, because rename() cannot cross file
    // systems.
    const fs::path tmp =
        dir / ("." + path.filename().string() + "." + Uuid::make().string() + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return std::unexpected(lastError());
    // The error code is an argument, so it is captured before the close and unlink inside can
    // change errno.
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
    // The data must reach the disk before the rename does, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0)
        return fail(lastError());
    // Does not go through fail(), which would close the descriptor a second time; on Linux it is
    // released even when close() reports an error, and another thread may already have reused its
    // number.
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
    // Makes the rename itself durable. Its failure is not reported, since the new content is
    // already in place.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

bool fileHolds(const fs::path& path, std::string_view data) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // test then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<size_t>(st.st_size) == data.size();
    // At most 1 MiB, and empty when the type or size already rules out a match. The loop then does
    // not run.
    std::vector<char> piece(same ? std::min<size_t>(data.size(), size_t(1) << 20) : 0);
    size_t at = 0;
    while (same && at < data.size()) {
        const ssize_t n = ::read(fd, piece.data(), std::min(piece.size(), data.size() - at));
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes here means the file was cut short after its size was taken, so it
        // differs.
        same = n > 0 && std::memcmp(piece.data(), data.data() + at, static_cast<size_t>(n)) == 0;
        at += same ? static_cast<size_t>(n) : 0;
    }
    // Nothing more than the bytes compared: a file that grew meanwhile differs.
    char extra = 0;
    same = same && ::read(fd, &extra, 1) == 0;
    ::close(fd);
    return same;
}

namespace {

// The whole file as a std::string or a LargeBuffer, room made for its length
// at once.
template <class Bytes>
std::expected<Bytes, std::error_code> readInto(const fs::path& path, size_t maxBytes,
                                               bool followSymlinks,
                                               const BackgroundWork::Spread& spread = {}) {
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
    // Refuses a file already known to be too large before any memory is reserved for it.
    if (static_cast<size_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    Bytes out;
    // Only LargeBuffer's reserve() takes the spread, so the choice has to be made at compile time.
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
        // Checked again while reading, because the file can grow after fstat() and some files,
        // such as those in /proc, report a size of 0.
        if (out.size() > maxBytes) {
            ::close(fd);
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        }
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
                                                          const BackgroundWork::Spread& spread) {
    // Symbolic links are always followed here; only readFile() lets the caller refuse them.
    return readInto<LargeBuffer>(path, maxBytes, true, spread);
}

}  // namespace kesto
