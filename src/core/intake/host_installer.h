#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/json_fwd.h"

// Native-messaging host manifests: the files through which browsers find
// kesto-host and learn which extensions may start it.
namespace kesto::HostInstaller {

inline constexpr std::string_view hostName = "com.quenmarsol.kesto";
inline constexpr std::string_view manifestFileName = "com.quenmarsol.kesto.json";

// Chromium extension identifiers allowed to start the host: the published
// companion extension and the bundled one in extension/ (its identifier
// follows from the "key" in its manifest.json).
std::vector<std::string> chromeIDs();
// The Firefox add-on identifier of the companion extension.
inline constexpr std::string_view firefoxExtensionID = "kesto@quenmarsol.com";
// The name installAll gives Firefox.
inline constexpr std::string_view firefoxName = "Firefox";

// Whether a browser named by installAll can reach the host today. Firefox's
// manifest is written ahead of its extension, which is not offered yet, so
// nothing in Firefox can use it.
bool canConnect(std::string_view browserName);

// A Chromium-family browser: its display name and its configuration folder
// relative to $XDG_CONFIG_HOME. It counts as installed when that folder exists.
struct ChromiumDir {
    std::string_view name;
    std::string_view folder;
};
const std::vector<ChromiumDir>& chromiumDirs();

enum class Flavour { chromium, firefox };

// The manifest object for a host tool at `hostPath`.
Json manifest(const std::string& hostPath, Flavour flavour);

// Writes (or, by the rule of HostPath, keeps) `manifest` in `folder`; true when
// a manifest is in place afterwards and reads back as the JSON that was meant.
bool write(const Json& manifest, const std::filesystem::path& folder);

// Writes the manifests of every installed browser for the host tool at
// `hostPath`, with configuration under `configHome` (~/.config) and Firefox's
// under `home`/.mozilla. Returns the names of the browsers whose manifest is in
// place, in table order with "Firefox" last.
std::vector<std::string> installAll(const std::string& hostPath,
                                    const std::filesystem::path& configHome,
                                    const std::filesystem::path& home);

// The same for the kesto-host beside the running program and the user's real
// folders; nothing (an empty list) when that host tool is missing.
std::vector<std::string> installAll();

// The Chromium extension identifier belonging to a manifest "key" (base64 of
// the DER public key): the first 32 hex digits of its SHA-256, written with the
// letters a to p. Empty when the key is not valid base64.
std::string extensionIdFromKey(std::string_view base64Key);

}  // namespace kesto::HostInstaller
