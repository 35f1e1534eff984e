#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kesto {

// The one way a download opens its partial file, and the tests of what stands
// under that name. Whatever else is found there (a symbolic link, a folder, a
// pipe, another user's file) may lead somewhere outside the download folder,
// so it is never written through, and its name is not free for a new
// download. Stateless; safe on any thread.
namespace PartialFile {

struct Opened {
    int fd = -1;
    // Nothing stood under the name: the file is new and empty.
    bool created = false;
};

// Opens the partial file at `path` for writing, without truncating it, or
// creates it when nothing stands there. Never follows a symbolic link in the
// last component; fails unless the file is a regular file of this user. The
// error is a description for the user.
std::expected<Opened, std::string> openForWriting(const std::filesystem::path& path);

// Something other than a regular file of this user stands at `path`,
// a dangling link included.
bool takenByOther(const std::filesystem::path& path);

// What the user is told when something other than a regular file of theirs
// stands at `path`.
std::string describeTaken(const std::filesystem::path& path);

// `path` still names the regular file open as `fd`, not a link or another
// file put in its place meanwhile.
bool namesOpenFile(const std::filesystem::path& path, int fd);

}  // namespace PartialFile

}  // namespace kesto
