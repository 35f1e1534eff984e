#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesto {

// Local folders and files are stored as "file://" URL texts, the form other
// tools (and older lists) use. A folder ends in "/".
std::string fileUrlString(const std::filesystem::path& path, bool isDirectory);

// The absolute path of a "file:" URL with an empty or "localhost" host; no
// result for anything else (relative paths, other schemes, other hosts, NUL).
// A trailing "/" is dropped, so a folder reads back as it was written.
std::optional<std::filesystem::path> pathFromFileUrl(std::string_view text);

}  // namespace kesto
