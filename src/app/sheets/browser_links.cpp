/*
 * Finds browsers by looking for their configuration folders, without starting or asking any of
 * them.
 */
#include "app/sheets/browser_links.h"

#include <algorithm>
#include <system_error>

#include "core/intake/host_installer.h"
#include "core/support/paths.h"

namespace kesto::BrowserLinks {
namespace {

// The link itself is looked at, not its target, so a dangling symlink counts as present. An entry
// that cannot be examined counts as absent.
bool somethingAt(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error)) && !error;
}

}  // namespace

std::vector<Browser> installed(const std::filesystem::path& configHome,
                               const std::filesystem::path& home) {
    std::vector<Browser> found;
    for (const auto& dir : HostInstaller::chromiumDirs()) {
        Browser browser{std::string(dir.name), false};
        // Folders that share a name give one entry: if two of them exist, the second finds its
        // equal in the list and is dropped.
        if (somethingAt(configHome / dir.folder) &&
            std::find(found.begin(), found.end(), browser) == found.end())
            found.push_back(std::move(browser));
    }
    if (somethingAt(home / ".mozilla"))
        found.push_back(Browser{"Firefox", true});
    return found;
}

std::vector<Browser> installed() {
    return installed(paths::configHome(), paths::home());
}

}  // namespace kesto::BrowserLinks
