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

// A folder given relative to the working folder (a command line's "--dir
// out") as the absolute folder it means now; an empty or absolute one as it
// is. Items are stored with absolute folders and must find their files
// again after a restart from elsewhere.
std::filesystem::path absoluteFromHere(const std::filesystem::path& folder);

}  // namespace kesto::paths
