#include "app/sheets/extension_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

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
    std::string pattern = (destination.parent_path() /
                           ("." + destination.filename().string() + "." + tag + ".XXXXXX"))
                              .string();
    if (!::mkdtemp(pattern.data()))
        return std::nullopt;
    return fs::path(pattern);
}

}  // namespace

std::optional<fs::path> installed() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    const fs::path folder = self.parent_path().parent_path() / "share" / "kesto" / "extension";
    if (!fs::is_regular_file(folder / "manifest.json", error))
        return std::nullopt;
    return folder;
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
    fs::copy(source, *fresh, fs::copy_options::recursive, error);
    if (error) {
        fs::remove_all(*fresh, error);
        return failed(destination);
    }
    // Swap the two folders in one step when the file system can; otherwise
    // move the old copy aside first and back again if the new one cannot go in.
    if (::renameat2(AT_FDCWD, fresh->c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) ==
        0) {
        fs::remove_all(*fresh, error);
        return {};
    }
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
    if (auto copied = ExtensionFolder::copy(*source, destination); !copied)
        return copied;
    desktop.setClipboardText(std::string(extensionsPage));
    desktop.reveal(destination);
    return {};
}

}  // namespace kesto::ExtensionFolder
