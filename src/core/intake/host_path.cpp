#include "core/intake/host_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "core/support/atomic_file.h"
#include "core/support/json.h"

namespace kesto::HostPath {

namespace {

// A manifest is a few hundred bytes; anything far larger is not one of ours.
constexpr size_t kMaxManifestBytes = 1 << 20;

bool isExecutableFile(const std::string& path) {
    if (path.empty() || path.front() != '/')
        return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool isTemporary(std::string_view path) {
    // The first four are where a macOS copy runs from a disk image or a
    // temporary folder; the rest are their Linux counterparts (temporary
    // folders, the per-user runtime folder, removable and mounted media).
    static constexpr std::array<std::string_view, 10> kPrefixes = {
        "/Volumes/", "/private/tmp/", "/tmp/",   "/private/var/folders/", "/var/tmp/",
        "/dev/shm/", "/run/user/",    "/media/", "/run/media/",           "/mnt/"};
    for (auto prefix : kPrefixes) {
        if (path.starts_with(prefix))
            return true;
    }
    return path.find("/AppTranslocation/") != std::string_view::npos;
}

bool shouldWrite(std::string_view newHost, bool newIsTemporary,
                 const std::filesystem::path& existingFile) {
    if (!newIsTemporary)
        return true;
    auto text = readFile(existingFile, kMaxManifestBytes);
    if (!text)
        return true;
    auto json = parseJson(*text);
    if (!json || !json->is_object())
        return true;
    auto oldPath = jsonString(*json, "path");
    if (!oldPath)
        return true;
    if (*oldPath == newHost)
        return true;
    if (isTemporary(*oldPath))
        return true;
    // Only an absolute path to a regular executable file is a host worth
    // keeping; a folder or a relative name is not.
    return !isExecutableFile(*oldPath);
}

}  // namespace kesto::HostPath
