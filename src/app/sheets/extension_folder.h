#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesto {

class DesktopServices;

// The unpacked browser extension, copied out where the user can load it
// into a Chromium-family browser by hand.
namespace ExtensionFolder {

// The browsers' extensions page: put on the clipboard and named in the hint.
inline constexpr std::string_view extensionsPage = "chrome://extensions";

// The extension folder that comes with this program: the installed one
// (share/kesto/extension beside its bin folder), else, for a program run
// from the build tree it was built in, the source tree's extension folder;
// none when neither holds a manifest.
std::optional<std::filesystem::path> bundled();
// The same search for the program at `executable`, built in `buildTree`
// from the extension folder `sourceFolder`. The source tree is looked at
// only from inside the build tree: an installed program must never take
// an extension from wherever it was once built.
std::optional<std::filesystem::path> find(const std::filesystem::path& executable,
                                          const std::filesystem::path& buildTree,
                                          const std::filesystem::path& sourceFolder);
// Where the copy goes: Kesto/BrowserExtension in the application data.
std::filesystem::path destination();

// Copies `source` to `destination` through a temporary sibling that is then
// swapped in, so a failed copy leaves the old copy as it was. Fails with the
// message to show.
std::expected<void, std::string> copy(const std::filesystem::path& source,
                                      const std::filesystem::path& destination);

// Copies the extension, then puts the extensions page on the clipboard and
// shows the folder. When there is nothing to copy or the copy fails, the
// clipboard and the folder are left alone and the message is returned.
std::expected<void, std::string> reveal(DesktopServices& desktop,
                                        const std::optional<std::filesystem::path>& source,
                                        const std::filesystem::path& destination);

}  // namespace ExtensionFolder
}  // namespace kesto
