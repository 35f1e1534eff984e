// The real kesto program's memory after a large browser batch, against a
// fresh start with the same list: COUNT good 16 KiB links on a loopback
// server sent by the browser extension, added and downloaded, then a few
// seconds idle; then the program quit and started again over the list it
// saved. The links come as one request (a page's links picked at once) and
// then as one request each (downloads caught one after another, drained
// together). Resident sizes from /proc/PID/status.
//
//   batch_memory_bench [COUNT]      (default 5,000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_sandbox.h"
#include "core/intake/bridge.h"
#include "support/fault_server.h"

using namespace kesto;
using namespace std::chrono_literals;

namespace {

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long statusKiB(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":"))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

size_t completedItems(const test::AppSandbox& sandbox) {
    size_t done = 0;
    for (const auto& item : sandbox.items()) {
        if (item.value("state", "") == "completed")
            ++done;
    }
    return done;
}

// Sends the links, lets them be added and downloaded, and reports the
// resident sizes; false when the downloads did not all complete.
bool measure(const std::vector<Bridge::Link>& links, bool oneRequest) {
    test::AppSandbox sandbox;
    // With its window shown, as people run it.
    test::ChildProcess& first = sandbox.start({});
    std::this_thread::sleep_for(2s);
    const long started = statusKiB(first.pid(), "VmRSS");

    Bridge::setRoot(sandbox.data());
    Bridge::Request request;
    request.kind = "add";
    if (oneRequest) {
        request.items = links;
        if (!Bridge::post(request)) {
            std::fprintf(stderr, "cannot write the request into the inbox\n");
            return false;
        }
    } else {
        for (const Bridge::Link& link : links) {
            request.items = std::vector<Bridge::Link>{link};
            if (!Bridge::post(request)) {
                std::fprintf(stderr, "cannot write the request into the inbox\n");
                return false;
            }
        }
    }
    const size_t count = links.size();
    const auto sent = std::chrono::steady_clock::now();
    sandbox.run({"kesto://inbox"}, 60s);
    if (!test::waitFor([&] { return completedItems(sandbox) == count; }, 15min)) {
        std::fprintf(stderr, "%zu of %zu downloads completed\n", completedItems(sandbox), count);
        return false;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::this_thread::sleep_for(5s);
    const long afterBatch = statusKiB(first.pid(), "VmRSS");
    const long peak = statusKiB(first.pid(), "VmHWM");
    sandbox.stopRunningInstance();

    test::ChildProcess& fresh = sandbox.start({});
    std::this_thread::sleep_for(5s);
    const long freshStart = statusKiB(fresh.pid(), "VmRSS");

    const double ratio = static_cast<double>(afterBatch) / static_cast<double>(freshStart);
    std::printf("%zu browser links as %s, added and downloaded in %.1f s\n", count,
                oneRequest ? "one request" : "one request each", seconds);
    std::printf("  resident at start, empty list              %8.1f MB\n", started / 1024.0);
    std::printf("  peak during the batch                      %8.1f MB\n", peak / 1024.0);
    std::printf("  resident after the batch, idle 5 s          %8.1f MB\n", afterBatch / 1024.0);
    std::printf("  resident at a fresh start, same list        %8.1f MB\n", freshStart / 1024.0);
    std::printf("  after the batch / fresh start               %8.2f     (target <= 1.5)%s\n",
                ratio, ratio <= 1.5 ? "" : "   OVER");
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
    test::FaultServer server;
    const std::string body(16 * 1024, 'k');
    std::vector<Bridge::Link> links;
    for (size_t n = 0; n < count; ++n) {
        const std::string path = "/page/f" + std::to_string(n) + ".bin";
        server.addResource(path, body);
        Bridge::Link& link = links.emplace_back();
        link.url = server.url(path);
        link.pageUrl = server.url("/page/");
        link.fileName = "f" + std::to_string(n) + ".bin";
        link.kind = "file";
    }
    std::printf("batch_memory_bench: the real program, offscreen, its window shown\n");
    const bool each = measure(links, false);
    const bool one = measure(links, true);
    return each && one ? 0 : 1;
}
