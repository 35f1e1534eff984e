#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>

namespace kesto::PostActions {

// Archive extensions that can be unpacked, lower case.
const std::set<std::string>& archives();

// True when the file's lower-cased extension is an archive extension.
bool canExtract(const std::filesystem::path& file);

struct Error {
    int code = 0;
    std::string message;  // ready to show
    bool operator==(const Error&) const = default;
};
using ExtractResult = std::expected<std::filesystem::path, Error>;

// Unpacks a ZIP archive into a new folder named after it, beside it. Entries
// may not leave the folder (no "..", no absolute path, no writing through a
// symbolic link), and owners, permissions and extended attributes are not
// restored. "__MACOSX" entries are dropped; an archive holding one single
// folder gives that folder's content. A damaged or password-protected archive
// fails with "Tệp nén hỏng hoặc có mật khẩu." and leaves nothing behind; so
// does one that would expand to more than the free space of the volume
// (ENOSPC, stopped before the volume is full). The archive itself is never
// touched. Runs on the calling thread.
ExtractResult extractNow(const std::filesystem::path& archive, std::stop_token stop = {});

}  // namespace kesto::PostActions
