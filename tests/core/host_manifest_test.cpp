/*
 * Checks which host tool a browser's native messaging manifest may name, and the installer that
 * writes those manifests. The path tests give HostPath literal paths and small manifests on disk,
 * while the installer tests run against made-up config and home folders and read the resulting
 * JSON back. Both need a real executable outside the temporary places, which a test's own temp
 * folder usually cannot offer, so lastingFolder finds a spot for it. The same rule links the two
 * halves: a manifest naming a lasting host survives a run from a temporary place, until that host
 * is gone.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/intake/host_installer.h"
#include "core/intake/host_path.h"
#include "core/support/atomic_file.h"
#include "core/support/json.h"
#include "core/support/paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

// Makes the parent folders and replaces the file. The default mode has no execute bit, so a host
// tool must be put with owner_all to count as executable.
void put(const fs::path& file, std::string_view text,
         fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(file.parent_path());
    // The unnamed stream closes at the end of this statement, so the bytes are written before the
    // mode changes.
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, perms);
}

// The path goes into the JSON text unescaped, so it must hold no quote or backslash.
std::string manifestNaming(const fs::path& host) {
    return R"({"name":"com.quenmarsol.kesto","path":")" + host.string() + R"(","type":"stdio"})";
}

// A folder that the manifest rule counts as lasting. The build folder usually
// is one, but a checkout under /tmp is not, so fall back to the home folder.
fs::path lastingFolder() {
    const fs::path candidates[] = {fs::path(KESTO_BINARY_DIR) / "host-tests",
                                   paths::home() / ".cache" / "kesto-host-tests",
                                   fs::path("/var/lib/kesto-host-tests")};
    for (const auto& folder : candidates) {
        std::error_code ec;
        // The slash makes the folder itself count as a place that holds files: by the rule "/tmp"
        // is not temporary, but anything starting with "/tmp/" is.
        if (HostPath::isTemporary(folder.string() + "/"))
            continue;
        // A folder that cannot be made, such as one under /var/lib without the rights, sends the
        // search on to the next candidate instead of throwing.
        fs::create_directories(folder, ec);
        if (!ec)
            return folder;
    }
    // ADD_FAILURE marks the test as failed but carries on, which a function returning a value
    // needs; the ASSERT macros would return without one.
    ADD_FAILURE() << "no lasting folder to put a host tool in";
    return candidates[0];
}

}  // namespace

// The false cases mark the limits of the rule. Prefixes match from the root and by case, so
// /home/me/tmp and /TMP are lasting, and a bare /tmp without anything below it does not match.
// AppTranslocation, in contrast, counts in the middle of a path.
TEST(HostPath, KnowsTemporaryPlaces) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/Volumes/Kesto/kesto-host", true},
        {"/private/tmp/x/kesto-host", true},
        {"/tmp/x/kesto-host", true},
        {"/private/var/folders/ab/kesto-host", true},
        {"/var/tmp/kesto-host", true},
        {"/dev/shm/kesto-host", true},
        {"/run/user/1000/kesto-host", true},
        {"/media/usb/kesto-host", true},
        {"/run/media/me/usb/kesto-host", true},
        {"/mnt/disk/kesto-host", true},
        {"/home/me/Apps/AppTranslocation/x/kesto-host", true},
        {"/usr/lib/kesto/kesto-host", false},
        {"/home/me/tmp/kesto-host", false},
        {"/opt/x/tmp/y", false},
        {"/TMP/kesto-host", false},
        {"/tmp", false},
        {"relative/tmp/", false},
    };
    for (const auto& [path, temporary] : cases)
        EXPECT_EQ(HostPath::isTemporary(path), temporary) << path;
}

// A new manifest is written in every case but one: the new host is temporary while the old
// manifest names an absolute, lasting path to an executable regular file. A missing or unreadable
// old manifest never blocks the write.
TEST(HostPath, KeepsOnlyAManifestNamingALastingExecutable) {
    test::TempDir dir;
    // The lasting host must not be under a temporary prefix itself, and the
    // temp dir usually is; a path that is temporary by the rule is tested apart.
    const fs::path lasting = lastingFolder() / "host-path-test-host";
    put(lasting, "#!/bin/sh\n", fs::perms::owner_all);
    const fs::path notExecutable = lastingFolder() / "host-path-test-plain";
    put(notExecutable, "plain");
    const fs::path folderHost = lastingFolder() / "host-path-test-folder";
    // A folder normally carries execute bits too, so this case fails if the rule looks at
    // permissions alone and not at the file type.
    fs::create_directories(folderHost);
    const std::string newHost = "/media/usb/Kesto/kesto-host";
    const fs::path manifest = dir.path() / "m.json";

    struct Case {
        std::string name;
        std::optional<std::string> content;  // nullopt: no file
        bool newIsTemporary;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"lasting new host", manifestNaming(lasting), false, true},
        {"no manifest", std::nullopt, true, true},
        {"lasting executable", manifestNaming(lasting), true, false},
        {"old host deleted", manifestNaming(lasting.string() + "-gone"), true, true},
        {"old host not executable", manifestNaming(notExecutable), true, true},
        {"old host is a folder", manifestNaming(folderHost), true, true},
        {"old host relative", manifestNaming("bin/sh"), true, true},
        {"old host translocated", manifestNaming("/x/AppTranslocation/kesto-host"), true, true},
        {"old host temporary", manifestNaming("/tmp/kesto-host"), true, true},
        {"same path", manifestNaming(newHost), true, true},
        {"array", "[1,2]", true, true},
        {"path is a number", R"({"path":5})", true, true},
        {"no path", R"({"name":"x"})", true, true},
        {"not json", "{", true, true},
    };
    for (const auto& c : cases) {
        // Clears the manifest of the case before, or "no manifest" would find one. Removing a file
        // that is not there is no error.
        fs::remove(manifest);
        if (c.content)
            put(manifest, *c.content);
        EXPECT_EQ(HostPath::shouldWrite(newHost, c.newIsTemporary, manifest), c.expected) << c.name;
    }
    // These lie outside the TempDir, so nothing else cleans them up.
    fs::remove(lasting);
    fs::remove(notExecutable);
    fs::remove(folderHost);
}

// Chromium derives an extension's id from the manifest's key, as 32 letters from a to p. Changing
// the key in the bundled manifest therefore changes the id the installer must allow, and this test
// ties the two together. A key that does not decode gives an empty id.
TEST(HostInstaller, BundledExtensionIdFollowsItsKey) {
    auto text = readFile(fs::path(KESTO_SOURCE_DIR) / "extension" / "manifest.json");
    ASSERT_TRUE(text);
    auto json = parseJson(*text);
    ASSERT_TRUE(json && json->contains("key"));
    const std::string id = HostInstaller::extensionIdFromKey((*json)["key"].get<std::string>());
    EXPECT_EQ(id.size(), 32u);
    auto ids = HostInstaller::chromeIDs();
    EXPECT_EQ(ids, (std::vector<std::string>{"pkdmahcgfjlbneoipkdmahcgfjlbneoi", id}));
    EXPECT_EQ(HostInstaller::extensionIdFromKey("not base64!"), "");
}

// A browser counts as installed when its config folder exists, so the folders made here decide who
// gets a manifest. One already has its NativeMessagingHosts folder and the others do not, which
// covers both starts.
TEST(HostInstaller, WritesManifestsForInstalledBrowsersOnly) {
    test::TempDir dir;
    const fs::path config = dir.path() / "config";
    const fs::path home = dir.path() / "home";
    fs::create_directories(config / "google-chrome");
    fs::create_directories(config / "vivaldi" / "NativeMessagingHosts");
    fs::create_directories(config / "BraveSoftware" / "Brave-Browser");
    fs::create_directories(home / ".mozilla");
    fs::create_directories(config / "chromium");
    // Chromium's folder is read-only here (checked only when not root, who
    // may write anyway), so it must drop out without harming the others.
    const bool canMakeReadOnly = ::geteuid() != 0;
    if (canMakeReadOnly)
        fs::permissions(config / "chromium", fs::perms::owner_read | fs::perms::owner_exec);

    const std::string host = "/usr/lib/kesto/kesto-host";
    auto names = HostInstaller::installAll(host, config, home);
    if (canMakeReadOnly)
        fs::permissions(config / "chromium", fs::perms::owner_all);
    // The order is compared too. Chromium comes right after Chrome, hence the insertion at begin()
    // + 1.
    std::vector<std::string> expected = {"Chrome", "Brave", "Vivaldi", "Firefox"};
    if (!canMakeReadOnly)
        expected.insert(expected.begin() + 1, "Chromium");
    EXPECT_EQ(names, expected);

    const fs::path chrome =
        config / "google-chrome" / "NativeMessagingHosts" / "com.quenmarsol.kesto.json";
    auto text = readFile(chrome);
    ASSERT_TRUE(text);
    // Pretty-printed, slashes as written.
    EXPECT_NE(text->find("\"chrome-extension://pkdmahcgfjlbneoipkdmahcgfjlbneoi/\""),
              std::string::npos);
    // Searched in the raw text because a parser reads "\/" and "/" as the same character and would
    // hide escaped slashes.
    EXPECT_NE(text->find("\n  \"path\": \"/usr/lib/kesto/kesto-host\""), std::string::npos);
    auto json = parseJson(*text);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, HostInstaller::manifest(host, HostInstaller::Flavour::chromium));
    EXPECT_EQ((*json)["name"], "com.quenmarsol.kesto");
    EXPECT_EQ((*json)["description"], "Mirelund");
    EXPECT_EQ((*json)["type"], "stdio");
    EXPECT_EQ((*json)["allowed_origins"].size(), 2u);
    // Chromium browsers go by allowed_origins and Firefox by allowed_extensions; each flavour must
    // carry its own list and not the other's.
    EXPECT_FALSE(json->contains("allowed_extensions"));

    // Firefox's manifest lives under the home folder, not the config folder, and its directory
    // name is lower case with hyphens.
    auto firefox = parseJson(
        *readFile(home / ".mozilla" / "native-messaging-hosts" / "com.quenmarsol.kesto.json"));
    ASSERT_TRUE(firefox);
    EXPECT_EQ((*firefox)["allowed_extensions"], Json::array({"kesto@quenmarsol.com"}));
    EXPECT_FALSE(firefox->contains("allowed_origins"));

    // Browsers that are not there must not gain a folder, or they would look installed on the next
    // run.
    EXPECT_FALSE(fs::exists(config / "microsoft-edge"));
    EXPECT_FALSE(fs::exists(config / "opera"));

    // Running again rewrites an identical manifest all the same.
    put(chrome, "stale");
    EXPECT_EQ(HostInstaller::installAll(host, config, home), names);
    EXPECT_EQ(parseJson(*readFile(chrome)), json);
}

// The byte E9 followed by "s" is not valid UTF-8, so the path cannot stand in a JSON string. The
// failure must come before any folder is made, which the last two checks confirm.
TEST(HostInstaller, APathThatIsNotUtf8WritesNoManifestAndDoesNotThrow) {
    test::TempDir dir;
    const fs::path config = dir.path() / "config";
    const fs::path home = dir.path() / "home";
    fs::create_directories(config / "google-chrome");
    fs::create_directories(home / ".mozilla");
    std::vector<std::string> names;
    EXPECT_NO_THROW(names = HostInstaller::installAll("/opt/k\xE9sto/kesto-host", config, home));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(fs::exists(config / "google-chrome" / "NativeMessagingHosts"));
    EXPECT_FALSE(fs::exists(home / ".mozilla" / "native-messaging-hosts"));
}

TEST(HostInstaller, WritesNothingWithoutAHostToolBesideTheProgram) {
    // This test program has no kesto-host beside it.
    test::TempDir dir;
    // Makes one browser look installed, so that the empty result comes from the missing host tool
    // and not from a lack of browsers.
    fs::create_directories(dir.path() / "google-chrome");
    {
        // Keeps the call without arguments off the real config folder of whoever runs the test.
        test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
        EXPECT_TRUE(HostInstaller::installAll().empty());
    }
    EXPECT_FALSE(fs::exists(dir.path() / "google-chrome" / "NativeMessagingHosts"));
}

TEST(HostInstaller, KeepsALastingManifestWhenRunFromATemporaryPlace) {
    test::TempDir dir;
    const fs::path lasting = lastingFolder() / "host-installer-test-host";
    put(lasting, "#!/bin/sh\n", fs::perms::owner_all);
    const fs::path folder = dir.path() / "NativeMessagingHosts";
    const Json old = HostInstaller::manifest(lasting.string(), HostInstaller::Flavour::chromium);
    // The folder does not exist yet; write makes it.
    ASSERT_TRUE(HostInstaller::write(old, folder));
    const std::string before = *readFile(folder / "com.quenmarsol.kesto.json");

    const Json temporary =
        HostInstaller::manifest("/media/usb/kesto-host", HostInstaller::Flavour::chromium);
    // True here means the browser has a usable manifest, not that the file changed: the lasting
    // one stays byte for byte.
    EXPECT_TRUE(HostInstaller::write(temporary, folder));
    EXPECT_EQ(*readFile(folder / "com.quenmarsol.kesto.json"), before);

    // With its host gone the old manifest leads nowhere, so the same call now replaces it, even
    // with a temporary path.
    fs::remove(lasting);
    EXPECT_TRUE(HostInstaller::write(temporary, folder));
    EXPECT_EQ(parseJson(*readFile(folder / "com.quenmarsol.kesto.json")), temporary);

    // A folder that cannot be made leaves the browser out.
    put(dir.path() / "plain", "x");
    // "plain" is a regular file, so no folder can be made below it, not even by root, whom
    // permission bits would not stop.
    EXPECT_FALSE(HostInstaller::write(temporary, dir.path() / "plain" / "NativeMessagingHosts"));
}

}  // namespace kesto
