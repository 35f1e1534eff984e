// The browser road with the real program: headless Chromium with the bundled
// extension → kesto-host → the spool inbox → kesto; and the spool's refresh
// road for an expired link.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "app_sandbox.h"
#include "core/intake/bridge.h"
#include "core/intake/host_installer.h"
#include "core/support/atomic_file.h"
#include "core/support/json.h"
#include "support/fault_server.h"
#include "support/test_bytes.h"

namespace kesto {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AppSandbox;

namespace {

bool completed(const nlohmann::json& item) {
    return item.value("state", "") == "completed";
}

// The bundled extension with a worker that adds the links and reports.
fs::path prepareExtension(const fs::path& target, int reportPort,
                          const std::vector<std::string>& links) {
    fs::copy(fs::path(KESTO_SOURCE_DIR) / "extension", target, fs::copy_options::recursive);
    auto manifest = parseJson(*readFile(target / "manifest.json"));
    (*manifest)["background"] = Json{{"service_worker", "e2e-worker.js"}};
    (*manifest)["host_permissions"] = Json::array({"http://127.0.0.1/*"});
    std::ofstream(target / "manifest.json") << manifest->dump(2);
    std::string items;
    for (const auto& link : links)
        items += "{url: '" + link + "', pageUrl: 'http://127.0.0.1:" + std::to_string(reportPort) +
                 "/'},";
    std::ofstream(target / "e2e-worker.js")
        << "importScripts('background.js');\n"
        << "(async () => {\n"
        << "  const result = {};\n"
        << "  try { result.add = await self.kesto.addLinks([" << items << "]); }\n"
        << "  catch (e) { result.exception = String(e); }\n"
        << "  await fetch('http://127.0.0.1:" << reportPort
        << "/report', {method: 'POST', body: JSON.stringify(result)});\n"
        << "})();\n";
    return target;
}

std::optional<std::string> waitForRequest(const test::FaultServer& server, std::string_view path,
                                          std::chrono::milliseconds timeout) {
    std::optional<std::string> body;
    test::waitFor(
        [&] {
            auto seen = server.requestsFor(path);
            if (!seen.empty())
                body = seen.front().body;
            return body.has_value();
        },
        timeout);
    return body;
}

// Runs Chromium with the extension until it has reported its add.
void addThroughChromium(AppSandbox& sandbox, test::FaultServer& server,
                        const std::vector<std::string>& links) {
    const fs::path profile = sandbox.root() / "profile";
    const fs::path extension = prepareExtension(sandbox.root() / "extension", server.port(), links);
    ASSERT_TRUE(HostInstaller::write(
        HostInstaller::manifest(KESTO_HOST_PATH, HostInstaller::Flavour::chromium),
        profile / "NativeMessagingHosts"));
    auto environment = sandbox.environment();
    // The host starts the program it finds on PATH when none runs.
    environment["PATH"] = fs::path(KESTO_APP_PATH).parent_path().string() + ":/usr/bin:/bin";
    test::ChildProcess browser(
        {"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-default-apps",
         "--user-data-dir=" + profile.string(), "--load-extension=" + extension.string(),
         "--disable-extensions-except=" + extension.string(), "about:blank"},
        environment, sandbox.root() / "chromium.log");
    auto report = waitForRequest(server, "/report", 120s);
    ASSERT_TRUE(report) << "the extension never reported:\n" << browser.logText();
    auto result = parseJson(*report);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["add"], (Json{{"ok", true}, {"count", links.size()}})) << *report;
    browser.stop();
}

}  // namespace

TEST(KestoBrowserE2E, ChromiumLinkReachesTheRunningApp) {
    AppSandbox sandbox;
    test::FaultServer server;
    server.setHandler("/report", [](const test::RecordedRequest&) { return test::Reply{}; });
    const std::string body = test::randomBytes(1'500'000, 21);
    server.addResource("/files/a.zip", body);
    sandbox.start();
    addThroughChromium(sandbox, server, {server.url("/files/a.zip")});
    auto item = sandbox.waitForItem(server.url("/files/a.zip"), completed);
    ASSERT_TRUE(item) << sandbox.items().dump() << sandbox.app().logText();
    EXPECT_EQ(test::sha256OfFile(AppSandbox::fileOf(*item)), test::sha256Hex(body));
}

TEST(KestoBrowserE2E, ChromiumLinkStartsTheAppWhenNoneRuns) {
    AppSandbox sandbox;
    test::FaultServer server;
    server.setHandler("/report", [](const test::RecordedRequest&) { return test::Reply{}; });
    const std::string body = test::randomBytes(1'500'000, 22);
    server.addResource("/files/b.zip", body);
    ASSERT_FALSE(sandbox.answers());
    addThroughChromium(sandbox, server, {server.url("/files/b.zip")});
    // kesto-host started `kesto --background kesto://inbox`.
    EXPECT_TRUE(test::waitFor([&] { return sandbox.lockHolder().has_value(); }, 20s));
    auto item = sandbox.waitForItem(server.url("/files/b.zip"), completed);
    ASSERT_TRUE(item) << sandbox.items().dump();
    EXPECT_EQ(test::sha256OfFile(AppSandbox::fileOf(*item)), test::sha256Hex(body));
}

// Three browser links; the app quits while the first is being added; the
// next start lists all three (the request stays in the inbox until done).
TEST(KestoBrowserE2E, BrowserLinksSurviveAQuitWhileBeingAdded) {
    AppSandbox sandbox;
    test::FaultServer server;
    std::vector<std::string> links;
    for (const char* name : {"/1.bin", "/2.bin", "/3.bin"}) {
        server.addResource(name, test::randomBytes(100'000, 30));
        links.push_back(server.url(name));
    }
    // The first probe hangs, so the quit comes in the middle of the add.
    server.setFaults("/1.bin", {.times = 1, .delayBeforeHeaders = 15s});
    Bridge::setRoot(sandbox.data());
    Bridge::Request request{"add", std::vector<Bridge::Link>{}, {}, {}, {}};
    for (const auto& link : links)
        request.items->push_back({link, std::string("http://127.0.0.1/page"), {}, {}, {}});
    ASSERT_TRUE(Bridge::post(request));

    auto& first = sandbox.start({"--background", "kesto://inbox"});
    ASSERT_TRUE(test::waitFor([&] { return !server.requestsFor("/1.bin").empty(); }, 20s));
    first.signal(SIGTERM);
    // A first instance still running would take the second start's place.
    ASSERT_EQ(first.waitForExit(20s), 0) << first.logText();
    EXPECT_EQ(Bridge::pendingRequests().size(), 1u);

    auto& second = sandbox.start({"--background"});
    for (const auto& link : links)
        EXPECT_TRUE(sandbox.waitForItem(
            link, [](const auto&) { return true; }, 30s))
            << link << "\nlist: " << sandbox.items().dump()
            << "\ninbox requests: " << Bridge::pendingRequests().size() << "\nfirst run:\n"
            << first.logText() << "\nsecond run:\n"
            << second.logText();
    // Acted on: the request leaves the inbox.
    EXPECT_TRUE(test::waitFor([] { return Bridge::pendingRequests().empty(); }, 20s));
}

// An expired link: the item waits for a new link, the outbox asks the
// browser for it, and the "refreshed" answer continues the download from
// where it stopped.
TEST(KestoBrowserE2E, ExpiredLinkIsRefreshedThroughTheSpool) {
    AppSandbox sandbox;
    test::FaultServer server;
    const std::string body = test::randomBytes(2'000'000, 40);
    server.addResource("/old.bin", body);
    server.addResource("/new.bin", body);
    // The old link breaks off halfway (slowly, so the test can take it away
    // first) and is then gone for good.
    server.setFaults("/old.bin", {.dropAtOffset = 1'000'000, .bytesPerSecond = 250'000});
    Bridge::setRoot(sandbox.data());
    const std::string page = server.url("/page");
    ASSERT_TRUE(Bridge::post(Bridge::Request{
        "add", std::vector<Bridge::Link>{{server.url("/old.bin"), page, {}, {}, {}}}, {}, {}, {}}));
    auto& app = sandbox.start({"--background", "kesto://inbox"});
    ASSERT_TRUE(sandbox.waitForItem(
        server.url("/old.bin"),
        [](const auto& item) {
            int64_t received = 0;
            for (const auto& segment : item.value("segments", nlohmann::json::array()))
                received += segment.value("received", int64_t{0});
            return received > 100'000;
        },
        30s));
    server.updateFaults("/old.bin", [](test::Faults& faults) { faults.status = 403; });

    auto expired = sandbox.waitForItem(
        server.url("/old.bin"),
        [](const auto& item) { return item.value("state", "") == "needsNewLink"; }, 60s);
    ASSERT_TRUE(expired) << sandbox.items().dump() << app.logText();
    std::vector<Bridge::Task> tasks;
    ASSERT_TRUE(test::waitFor(
        [&] {
            auto taken = Bridge::takeTasks();
            tasks.insert(tasks.end(), taken.begin(), taken.end());
            return !tasks.empty();
        },
        20s));
    EXPECT_EQ(tasks[0].type, "refresh");
    EXPECT_EQ(tasks[0].pageUrl, page);
    const std::string id = tasks[0].id;

    server.clearLog();
    Bridge::Request refreshed{
        "refreshed", {}, id, Bridge::Link{server.url("/new.bin"), page, {}, {}, {}}, {}};
    ASSERT_TRUE(Bridge::post(refreshed));
    EXPECT_EQ(sandbox.run({"kesto://inbox"}, 20s).status, 0);

    auto done = sandbox.waitForItem(server.url("/new.bin"), completed, 60s);
    ASSERT_TRUE(done) << sandbox.items().dump();
    EXPECT_EQ(test::sha256OfFile(AppSandbox::fileOf(*done)), test::sha256Hex(body));
    // It went on from the bytes it had: the new link was asked only for the
    // bytes missing then (its one-byte probe aside).
    int64_t had = 0;
    for (const auto& segment : expired->at("segments"))
        had += segment.value("received", int64_t{0});
    int64_t asked = 0;
    for (const auto& request : server.requestsFor("/new.bin")) {
        const std::string range = request.header("Range").value_or("bytes=0-");
        if (range == "bytes=0-0")
            continue;
        const size_t dash = range.find('-');
        const int64_t first = std::stoll(range.substr(6, dash - 6));
        const int64_t last = dash + 1 < range.size() ? std::stoll(range.substr(dash + 1))
                                                     : static_cast<int64_t>(body.size()) - 1;
        asked += last - first + 1;
    }
    EXPECT_GT(had, 0);
    EXPECT_EQ(asked, static_cast<int64_t>(body.size()) - had);
}

}  // namespace kesto
