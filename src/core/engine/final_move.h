#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kesto {

// Moves a finished partial file to `directory` under `fileName`, or under the
// next free name when that one is taken. Never replaces an existing file,
// even one that appears while the move runs. Returns the name used, or the
// system's description of the failure.
std::expected<std::string, std::string> moveIntoPlace(const std::filesystem::path& part,
                                                      const std::filesystem::path& directory,
                                                      const std::string& fileName);

}  // namespace kesto
