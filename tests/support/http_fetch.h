#pragma once

// A blocking libcurl request for tests that check a server on its own, without the engine.
//
//   auto reply = kesto::test::fetch(server.url("/a.bin"), {.headers = {"Range: bytes=0-9"}});
//   EXPECT_EQ(reply.status, 206);
//   EXPECT_EQ(reply.header("Content-Range"), "bytes 0-9/100");
//
// Every request has a total time-out (10 s by default), so a test cannot hang on it.
// HTTP/1.1, no content decoding, no proxy unless one is given, redirects not followed
// unless asked.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_text.h"

namespace kesto::test {

struct FetchOptions {
    std::vector<std::string> headers{};  // "Name: value" lines
    bool head = false;
    std::optional<std::string> postBody{};  // sent as a POST when present
    bool followRedirects = false;
    std::string caInfo{};        // a PEM file of trusted certificates
    std::string proxy{};         // e.g. "http://127.0.0.1:3128" or "socks5h://127.0.0.1:1080"
    std::string userPassword{};  // "user:password" for Basic authorisation
    std::chrono::milliseconds timeout{10000};
};

struct FetchResult {
    int curlCode = 0;         // CURLE_OK (0) when the transfer completed
    std::string errorText{};  // libcurl's message when it did not
    int status = 0;           // of the last response
    HeaderList headers{};     // of the last response
    std::string body{};
    std::string effectiveUrl{};
    double seconds = 0;  // total transfer time

    std::optional<std::string> header(std::string_view name) const;
};

FetchResult fetch(const std::string& url, const FetchOptions& options = {});

}  // namespace kesto::test
