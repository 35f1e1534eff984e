/*
 * Registers kesto-host with the browsers found in the user's folders by giving each a JSON
 * manifest, and separately turns an extension key into its identifier. installAll() looks for the
 * host beside the running program and passes its path to the three-argument overload, which builds
 * the manifest for each flavour, passes over browsers without a configuration folder and hands the
 * rest to write(). A browser whose write() fails is left out of the returned list, and the others
 * still get their turn.
 */
#include "core/intake/host_installer.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>

#include "core/intake/host_path.h"
#include "core/support/atomic_file.h"
#include "core/support/base64.h"
#include "core/support/json.h"
#include "core/support/paths.h"
#include "core/support/unicode.h"

namespace kesto::HostInstaller {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPublishedChromeID = "pkdmahcgfjlbneoipkdmahcgfjlbneoi";
// Derived from the "key" of extension/manifest.json; a test keeps them in step.
constexpr std::string_view kBundledChromeID = "andfeomjgpndndgefodfjlldophnmdcg";

fs::path ownFolder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // If the running binary has been replaced, Linux adds " (deleted)" after the file name in this
    // link; taking the parent drops that too.
    return ec ? fs::path() : self.parent_path();
}

// Looks at the entry itself without following it, so a symbolic link counts even when its target
// is gone; an error counts as nothing there.
bool somethingAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

}  // namespace

std::vector<std::string> chromeIDs() {
    return {std::string(kPublishedChromeID), std::string(kBundledChromeID)};
}

const std::vector<ChromiumDir>& chromiumDirs() {
    static const std::vector<ChromiumDir> dirs = {
        {"Chrome", "google-chrome"},
        {"Chrome Beta", "google-chrome-beta"},
        {"Chrome Unstable", "google-chrome-unstable"},
        {"Chromium", "chromium"},
        {"Edge", "microsoft-edge"},
        {"Brave", "BraveSoftware/Brave-Browser"},
        {"Vivaldi", "vivaldi"},
        {"Opera", "opera"},
    };
    return dirs;
}

Json manifest(const std::string& hostPath, Flavour flavour) {
    Json m = Json::object();
    m["name"] = hostName;
    m["description"] = "Mirelund";
    m["path"] = hostPath;
    m["type"] = "stdio";
    if (flavour == Flavour::chromium) {
        // Chromium matches whole origins, so each identifier needs its scheme and closing slash;
        // Firefox, below, takes the bare add-on identifier.
        Json origins = Json::array();
        for (const auto& id : chromeIDs())
            origins.push_back("chrome-extension://" + id + "/");
        m["allowed_origins"] = std::move(origins);
    } else {
        m["allowed_extensions"] = Json::array({firefoxExtensionID});
    }
    return m;
}

bool write(const Json& manifest, const fs::path& folder) {
    const fs::path target = folder / manifestFileName;
    if (auto path = jsonString(manifest, "path")) {
        // Linux paths are bytes, JSON text is UTF-8: a path that cannot be
        // written as it is would name another file, so no manifest at all.
        if (!unicode::isValidUtf8(*path))
            return false;
        // Keeping the existing file is a success too: true here means a usable manifest is in
        // place, not that this one was written.
        if (!HostPath::shouldWrite(*path, HostPath::isTemporary(*path), target))
            return true;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The error code decides, because create_directories also returns false when the folder
    // already exists.
    if (ec)
        return false;
    // nlohmann never escapes "/", which browsers read either way but people
    // reading the file prefer.
    const std::string text = manifest.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    if (!writeFileAtomically(target, text, 0644))
        return false;
    // A manifest only counts once it reads back as what was meant: a browser
    // silently ignores a broken one.
    auto back = readFile(target, 1 << 20);
    if (!back)
        return false;
    auto parsed = parseJson(*back);
    return parsed && *parsed == manifest;
}

std::vector<std::string> installAll(const std::string& hostPath, const fs::path& configHome,
                                    const fs::path& home) {
    std::vector<std::string> connected;
    const Json chromium = manifest(hostPath, Flavour::chromium);
    for (const auto& dir : chromiumDirs()) {
        const fs::path base = configHome / dir.folder;
        // Must come before write(), which creates missing folders and would otherwise leave a
        // configuration folder for a browser that is not installed.
        if (!somethingAt(base))
            continue;
        if (write(chromium, base / "NativeMessagingHosts"))
            connected.emplace_back(dir.name);
    }
    const fs::path mozilla = home / ".mozilla";
    if (somethingAt(mozilla) &&
        write(manifest(hostPath, Flavour::firefox), mozilla / "native-messaging-hosts")) {
        connected.emplace_back(firefoxName);
    }
    return connected;
}

bool canConnect(std::string_view browserName) {
    return browserName != firefoxName;
}

std::vector<std::string> installAll() {
    const fs::path host = ownFolder() / "kesto-host";
    // With an empty folder `host` would be the relative "kesto-host", looked up in the working
    // directory, so that case is ruled out first.
    if (ownFolder().empty() || ::access(host.c_str(), X_OK) != 0)
        return {};
    return installAll(host.string(), paths::configHome(), paths::home());
}

std::string extensionIdFromKey(std::string_view base64Key) {
    std::string clean;
    for (char c : base64Key) {
        if (c != '\n' && c != '\r' && c != ' ')
            clean.push_back(c);
    }
    auto der = base64Decode(clean);
    if (!der || der->empty())
        return {};
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestSize = 0;
    if (EVP_Digest(der->data(), der->size(), digest.data(), &digestSize, EVP_sha256(), nullptr) !=
        1) {
        return {};
    }
    // Each byte gives two letters, high half first: 0x3F becomes 'a' + 3 and 'a' + 15, "dp".
    // Sixteen of the digest's 32 bytes make the 32 letters.
    std::string id;
    for (size_t i = 0; i < 16; ++i) {
        id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
        id.push_back(static_cast<char>('a' + (digest[i] & 0xF)));
    }
    return id;
}

}  // namespace kesto::HostInstaller
