#pragma once

// A blocking request set up exactly as the engine sets up each of its
// requests: the shared libcurl options, then the network hooks (proxy and
// site logins), then the headers. For tests that check what the network
// services do to real traffic.
//
//   KestoNet::setProxy(KestoNet::Proxy{"http", "127.0.0.1", squidPort});
//   auto reply = kesto::test::engineRequest(server.url("/a.bin"));
//   EXPECT_EQ(kesto::test::sha256Hex(reply.body), kesto::test::sha256Hex(body));

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kesto::test {

struct EngineReply {
    int curlCode = 0;  // CURLE_OK (0) when the transfer completed
    long status = 0;
    std::string body;
};

// `headers` are set before the hooks run, as an item's own headers are.
// Bounded by `timeout` in all.
EngineReply engineRequest(const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kesto::test
