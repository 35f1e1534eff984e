#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace kesto {

// Moves a finished partial file to `directory` under `fileName`, or under the
// next free name when that one is taken. Never replaces an existing file,
// even one that appears while the move runs. Returns the name used, or the
// system's description of the failure. `beforeEachAttempt` hears each name
// right before the move to it is tried.
std::expected<std::string, std::string> moveIntoPlace(
    const std::filesystem::path& part, const std::filesystem::path& directory,
    const std::string& fileName,
    const std::function<void(const std::string& name)>& beforeEachAttempt = {});

// Renames `from` to `to` unless something exists at `to`, also something
// that appears while the rename runs. 0 on success, else the errno value
// (EEXIST when `to` is taken).
int moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

namespace detail {
// The move for file systems that cannot rename without replacing: a hard
// link, then the old name removed with `unlinkFile`. 0 on success, else the
// errno value, with the file left under its old name alone.
int moveByLink(const std::filesystem::path& from, const std::filesystem::path& to,
               int (*unlinkFile)(const char*));
}  // namespace detail

}  // namespace kesto
