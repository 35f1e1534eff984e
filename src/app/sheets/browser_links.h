#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kesto {

// The browsers the connection view offers the extension to: those whose
// configuration folder is there, found the same way the host manifests are
// written, and Firefox when ~/.mozilla exists.
namespace BrowserLinks {

struct Browser {
    std::string name;
    // Firefox's extension is not offered yet.
    bool firefox = false;
    bool operator==(const Browser&) const = default;
};

// In the manifest writer's order, Firefox last.
std::vector<Browser> installed(const std::filesystem::path& configHome,
                               const std::filesystem::path& home);
// The same for the user's own folders.
std::vector<Browser> installed();

}  // namespace BrowserLinks
}  // namespace kesto
