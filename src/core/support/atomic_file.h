#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/support/large_buffer.h"

namespace kesto {

// A file's size and time of last change as the system keeps them, the time
// to the nanosecond: a file written or replaced since has another stamp.
struct FileStamp {
    int64_t size = 0;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};
// None when the path holds no regular file.
std::optional<FileStamp> fileStamp(const std::filesystem::path& path);

// Replaces `path` with `data` so that readers see the old or the new content,
// never a mix: a temporary file in the same folder, fsync, rename, and an fsync
// of the folder. The temporary file is removed on any failure. With
// `changedAt`, the new file's time of last change is that stamp's.
std::expected<void, std::error_code> writeFileAtomically(
    const std::filesystem::path& path, std::string_view data, mode_t mode = 0644,
    const std::optional<FileStamp>& changedAt = std::nullopt);

// Reads a whole regular file, refusing more than `maxBytes`. With
// `followSymlinks` false a symbolic link at `path` is refused (ELOOP).
std::expected<std::string, std::error_code> readFile(const std::filesystem::path& path,
                                                     size_t maxBytes = size_t(1) << 30,
                                                     bool followSymlinks = true);
// The same into a LargeBuffer, for files of many megabytes read whole; its
// fresh pages are touched through `spread` (see LargeBuffer::reserve()).
// `stamp`, when given, receives the file's stamp when it held still while
// it was read (the same before and after, its size the bytes read), none
// otherwise.
std::expected<LargeBuffer, std::error_code> readLargeFile(
    const std::filesystem::path& path, size_t maxBytes = size_t(1) << 30,
    const BackgroundWork::Spread& spread = {}, std::optional<FileStamp>* stamp = nullptr);

}  // namespace kesto
