#include "core/support/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace kesto::paths {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute())
        return std::nullopt;
    return p;
}

// user-dirs.dirs lines look like XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<fs::path> userDir(const std::string& key) {
    std::ifstream in(configHome() / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (value.rfind("$HOME", 0) == 0) {
            value = home().string() + value.substr(5);
        }
        fs::path p(value);
        // A folder set to $HOME itself means "disabled" by convention.
        if (p.is_absolute() && p != home())
            return p;
    }
    return std::nullopt;
}

}  // namespace

fs::path home() {
    if (auto h = absoluteEnv("HOME"))
        return *h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

fs::path dataHome() {
    return absoluteEnv("XDG_DATA_HOME").value_or(home() / ".local/share");
}

fs::path configHome() {
    return absoluteEnv("XDG_CONFIG_HOME").value_or(home() / ".config");
}

// A folder only this user can enter: anyone may create a name under /tmp
// first, to read or replace what is put there.
static bool isPrivateFolder(const fs::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

fs::path runtimeDir() {
    if (auto r = absoluteEnv("XDG_RUNTIME_DIR"))
        return *r;
    const fs::path temporary = absoluteEnv("TMPDIR").value_or("/tmp");
    const std::string name = "kesto-runtime-" + std::to_string(::getuid());
    fs::path folder = temporary / name;
    ::mkdir(folder.c_str(), 0700);
    if (isPrivateFolder(folder))
        return folder;
    // Taken by someone else (or a link, or open to others): a folder in the
    // user's own data instead.
    folder = dataHome() / "Kesto" / name;
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    return folder;
}

fs::path appSupport() {
    return dataHome() / "Kesto";
}

fs::path appConfig() {
    return configHome() / "Kesto";
}

fs::path downloads() {
    if (auto env = absoluteEnv("XDG_DOWNLOAD_DIR"))
        return *env;
    if (auto dir = userDir("XDG_DOWNLOAD_DIR"))
        return *dir;
    return home() / "Downloads";
}

fs::path absoluteFromHere(const fs::path& folder) {
    if (folder.empty() || folder.is_absolute())
        return folder;
    std::error_code error;
    fs::path resolved = fs::absolute(folder, error);
    return error ? folder : resolved;
}

}  // namespace kesto::paths
