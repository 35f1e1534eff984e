#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/support/large_buffer.h"

namespace kesto {

// Replaces `path` with `data` so that readers see the old or the new content,
// never a mix: a temporary file in the same folder, fsync, rename, and an fsync
// of the folder. The temporary file is removed on any failure.
std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& path,
                                                         std::string_view data, mode_t mode = 0644);

// Whether `path` is a regular file holding exactly `data`, read and compared
// a piece at a time (a file of any size costs no more memory than a piece).
bool fileHolds(const std::filesystem::path& path, std::string_view data);

// Reads a whole regular file, refusing more than `maxBytes`. With
// `followSymlinks` false a symbolic link at `path` is refused (ELOOP).
std::expected<std::string, std::error_code> readFile(const std::filesystem::path& path,
                                                     size_t maxBytes = size_t(1) << 30,
                                                     bool followSymlinks = true);
// The same into a LargeBuffer, for files of many megabytes read whole; its
// fresh pages are touched through `spread` (see LargeBuffer::reserve()).
std::expected<LargeBuffer, std::error_code> readLargeFile(
    const std::filesystem::path& path, size_t maxBytes = size_t(1) << 30,
    const BackgroundWork::Spread& spread = {});

}  // namespace kesto
