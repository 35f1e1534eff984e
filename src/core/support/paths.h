#pragma once

#include <filesystem>

namespace kesto::paths {

// Freedesktop base folders, each from its variable when that holds an
// absolute path, else the documented default under $HOME.
std::filesystem::path home();
std::filesystem::path dataHome();    // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path configHome();  // $XDG_CONFIG_HOME or ~/.config
// $XDG_RUNTIME_DIR, or when the session has none a folder under $TMPDIR (or
// /tmp) that is checked to be this user's alone; when it is not, a folder in
// the user's data folder.
std::filesystem::path runtimeDir();

// Kesto's own data: $XDG_DATA_HOME/Kesto.
std::filesystem::path appSupport();
// Kesto's own configuration: $XDG_CONFIG_HOME/Kesto.
std::filesystem::path appConfig();
// The user's download folder: XDG_DOWNLOAD_DIR from user-dirs.dirs (or the
// environment), else ~/Downloads.
std::filesystem::path downloads();

}  // namespace kesto::paths
