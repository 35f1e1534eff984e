// The whole browser road, with a real browser: Chromium loads the bundled
// extension, whose worker talks to kesto-host through the manifest Kesto
// writes; the host posts into the spool and wakes a listener standing in for
// the application.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/intake/bridge.h"
#include "core/intake/host_installer.h"
#include "core/support/atomic_file.h"
#include "core/support/json.h"
#include "support/child_process.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"
#include "support/wake_listener.h"

namespace kesto {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The bundled extension, copied so that a test worker can drive it: the
// worker loads the extension's own background script and reports what the
// host answered to the test's loopback server.
fs::path prepareExtension(const fs::path& target, int reportPort, const std::string& linkUrl) {
    fs::copy(fs::path(KESTO_SOURCE_DIR) / "extension", target, fs::copy_options::recursive);
    auto manifest = parseJson(*readFile(target / "manifest.json"));
    (*manifest)["background"] = Json{{"service_worker", "e2e-worker.js"}};
    (*manifest)["host_permissions"] = Json::array({"http://127.0.0.1/*"});
    std::ofstream(target / "manifest.json") << manifest->dump(2);
    const std::string report = "http://127.0.0.1:" + std::to_string(reportPort) + "/report";
    std::ofstream(target / "e2e-worker.js")
        << "importScripts('background.js');\n"
        << "(async () => {\n"
        << "  const result = {};\n"
        << "  try {\n"
        << "    result.ping = await self.kesto.ping();\n"
        << "    result.add = await self.kesto.addLinks([{url: '" << linkUrl << "',"
        << " pageUrl: 'http://127.0.0.1:" << reportPort << "/', fileName: 'a.zip'}]);\n"
        << "    result.poll = await self.kesto.poll();\n"
        << "  } catch (e) { result.exception = String(e); }\n"
        << "  await fetch('" << report << "', {method: 'POST', body: JSON.stringify(result)});\n"
        << "})();\n";
    return target;
}

// The body of the first request to `path`, waiting up to `timeout`.
std::optional<std::string> waitForRequest(const test::FaultServer& server, std::string_view path,
                                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto seen = server.requestsFor(path);
        if (!seen.empty())
            return seen.front().body;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

}  // namespace

TEST(ChromiumNativeMessaging, ExtensionReachesTheApplicationThroughTheHost) {
    test::TempDir dir;
    // Where the test worker reports, and the page the refresh task opens.
    test::FaultServer server;
    server.setHandler("/report", [](const test::RecordedRequest&) { return test::Reply{}; });
    server.setHandler("/page", [](const test::RecordedRequest&) {
        return test::Reply{200, {{"Content-Type", "text/html"}}, "<p>page</p>"};
    });
    const fs::path profile = dir.path() / "profile";
    const fs::path spool = dir.path() / "spool";
    const fs::path runtime = dir.path() / "run";
    const std::string link = server.url("/files/a.zip");
    const fs::path extension = prepareExtension(dir.path() / "extension", server.port(), link);

    // With its own --user-data-dir, Chromium looks for host manifests in
    // <user-data-dir>/NativeMessagingHosts.
    ASSERT_TRUE(HostInstaller::write(
        HostInstaller::manifest(KESTO_HOST_PATH, HostInstaller::Flavour::chromium),
        profile / "NativeMessagingHosts"));

    // A task waiting for the extension, whose page opens on loopback.
    Bridge::setRoot(spool);
    const Bridge::Task task{"refresh", "5B0D7E4A-0F7B-4C35-9C55-2D2F4A9B8C11", server.url("/page"),
                            "b.bin", 42};
    ASSERT_TRUE(Bridge::postTask(task));

    test::WakeListener app(runtime / "Kesto" / "app.sock");
    fs::create_directories(dir.path() / "home");
    test::ChildProcess browser(
        {"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-default-apps",
         "--user-data-dir=" + profile.string(), "--load-extension=" + extension.string(),
         "--disable-extensions-except=" + extension.string(), "about:blank"},
        {{"KESTO_HOME", spool.string()},
         {"XDG_RUNTIME_DIR", runtime.string()},
         {"HOME", (dir.path() / "home").string()}},
        dir.path() / "chromium.log");

    auto report = waitForRequest(server, "/report", 120s);
    ASSERT_TRUE(report) << "the extension never reported; browser log:\n" << browser.logText();
    auto result = parseJson(*report);
    ASSERT_TRUE(result && result->is_object()) << *report;
    EXPECT_EQ((*result)["ping"], Json::parse(R"({"ok":true,"app":"Kesto","version":"0.1"})"))
        << *report;
    EXPECT_EQ((*result)["add"], Json::parse(R"({"ok":true,"count":1})")) << *report;
    EXPECT_EQ((*result)["poll"], (Json{{"ok", true}, {"tasks", Json::array({task.toJson()})}}))
        << *report;

    // The request sits in the inbox as a private file.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(spool / "inbox"))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto stored = Bridge::Request::fromJson(*parseJson(*readFile(files[0])));
    ASSERT_TRUE(stored);
    const std::string page = server.url("/");
    EXPECT_EQ(*stored,
              (Bridge::Request{
                  "add", std::vector<Bridge::Link>{{link, page, "a.zip", {}, {}}}, {}, {}, {}}));

    // The application was woken, and the outbox task was handed over and gone.
    ASSERT_TRUE(app.waitForLines(1, 30s));
    EXPECT_EQ(app.lines().front(), "kesto://inbox");
    EXPECT_TRUE(fs::is_empty(spool / "outbox"));
    // The extension opened the task's page for a fresh link.
    EXPECT_TRUE(waitForRequest(server, "/page", 10s));
    browser.stop();
}

}  // namespace kesto
