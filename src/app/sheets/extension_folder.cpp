/*
 * Finds the browser extension that belongs to the running program and puts a copy where the user
 * can load it. bundled() supplies the program's own path to find(), which tries the installed
 * layout first and the source tree second. reveal() takes that result, calls copy(), and only
 * after a successful copy touches the clipboard and the file manager. copy() prepares the new
 * folder beside the destination, so putting it in place is a rename and not a second copy.
 */
#include "app/sheets/extension_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/model/desktop_services.h"
#include "core/model/localization.h"
#include "core/support/paths.h"

namespace kesto::ExtensionFolder {
namespace {

namespace fs = std::filesystem;

std::expected<void, std::string> failed(const fs::path& destination) {
    return std::unexpected(L("Không chép được tiện ích vào %@.", destination.string()));
}

// A fresh, empty, private folder beside `destination`.
std::optional<fs::path> freshSibling(const fs::path& destination, const char* tag) {
    // For a destination named BrowserExtension and the tag "new" the pattern is
    // ".BrowserExtension.new.XXXXXX". The parent folder must already exist. mkdtemp() replaces the
    // X's in the string itself, which is why the buffer is writable and is returned afterwards.
    std::string pattern = (destination.parent_path() /
                           ("." + destination.filename().string() + "." + tag + ".XXXXXX"))
                              .string();
    if (!::mkdtemp(pattern.data()))
        return std::nullopt;
    return fs::path(pattern);
}

}  // namespace

std::optional<fs::path> find(const fs::path& executable, const fs::path& buildTree,
                             const fs::path& sourceFolder) {
    std::error_code error;
    auto holdsManifest = [&error](const fs::path& folder) {
        return fs::is_regular_file(folder / "manifest.json", error);
    };
    // Two steps up from the executable: /opt/app/bin/program leads to
    // /opt/app/share/kesto/extension.
    const fs::path installed =
        executable.parent_path().parent_path() / "share" / "kesto" / "extension";
    if (holdsManifest(installed))
        return installed;
    if (buildTree.empty() || sourceFolder.empty())
        return std::nullopt;
    // Both paths are resolved first, so symbolic links and ".." cannot make a program look as if
    // it were inside or outside the tree.
    const fs::path tree = fs::weakly_canonical(buildTree, error);
    if (error)
        return std::nullopt;
    const fs::path program = fs::weakly_canonical(executable, error);
    if (error)
        return std::nullopt;
    // Compares whole path components, not characters: /w/build contains /w/build/bin/app but not
    // /w/build-old/app. The tree must be used up and the program must have something left.
    const auto [inTree, inProgram] =
        std::mismatch(tree.begin(), tree.end(), program.begin(), program.end());
    if (inTree != tree.end() || inProgram == program.end())
        return std::nullopt;
    if (holdsManifest(sourceFolder))
        return sourceFolder;
    return std::nullopt;
}

std::optional<fs::path> bundled() {
    std::error_code error;
    // On Linux this link names the running binary, whatever the working folder or the command line
    // was.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
#if defined(KESTO_BUILD_TREE) && defined(KESTO_SOURCE_EXTENSION)
    return find(self, KESTO_BUILD_TREE, KESTO_SOURCE_EXTENSION);
#else
    // Empty paths switch off the source tree search, leaving only the installed folder.
    return find(self, {}, {});
#endif
}

fs::path destination() {
    return paths::appSupport() / "BrowserExtension";
}

std::expected<void, std::string> copy(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    if (!fs::is_directory(source, error))
        return std::unexpected(L("Không tìm thấy thư mục tiện ích đi kèm Mirelund."));
    fs::create_directories(destination.parent_path(), error);
    if (error)
        return failed(destination);
    const auto fresh = freshSibling(destination, "new");
    if (!fresh)
        return failed(destination);
    // The target already exists, so the contents of the source go straight into it and not into a
    // subfolder.
    fs::copy(source, *fresh, fs::copy_options::recursive, error);
    if (error) {
        fs::remove_all(*fresh, error);
        return failed(destination);
    }
    // Swap the two folders in one step when the file system can; otherwise
    // move the old copy aside first and back again if the new one cannot go in.
    if (::renameat2(AT_FDCWD, fresh->c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) ==
        0) {
        // After the exchange this name refers to the previous copy, so this deletes the old folder
        // and not the new one.
        fs::remove_all(*fresh, error);
        return {};
    }
    // An exchange needs both names to exist, so ENOENT is what a first copy gives, and a plain
    // rename is enough. errno has to be read before another call changes it.
    if (errno == ENOENT) {
        if (::rename(fresh->c_str(), destination.c_str()) == 0)
            return {};
    } else if (const auto aside = freshSibling(destination, "old")) {
        // rename() replaces the empty folder made to reserve the name.
        if (::rename(destination.c_str(), aside->c_str()) == 0) {
            if (::rename(fresh->c_str(), destination.c_str()) == 0) {
                fs::remove_all(*aside, error);
                return {};
            }
            ::rename(aside->c_str(), destination.c_str());
        }
        fs::remove_all(*aside, error);
    }
    fs::remove_all(*fresh, error);
    return failed(destination);
}

std::expected<void, std::string> reveal(DesktopServices& desktop,
                                        const std::optional<fs::path>& source,
                                        const fs::path& destination) {
    if (!source)
        return std::unexpected(L("Không tìm thấy thư mục tiện ích đi kèm Mirelund."));
    // The qualified name matters: with path arguments, a bare copy() would also find
    // std::filesystem::copy and be ambiguous.
    if (auto copied = ExtensionFolder::copy(*source, destination); !copied)
        return copied;
    desktop.setClipboardText(std::string(extensionsPage));
    desktop.reveal(destination);
    return {};
}

}  // namespace kesto::ExtensionFolder
