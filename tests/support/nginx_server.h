#pragma once

// The real nginx, started for one test on 127.0.0.1 and a free port, serving a folder.
//
//   kesto::test::TempDir files;
//   kesto::test::writeFile(files.path() / "big.bin", kesto::test::randomBytes(50 << 20));
//   kesto::test::NginxServer nginx({.root = files.path(), .limitRate = 2 << 20});
//   std::string url = nginx.url("/big.bin");   // http://127.0.0.1:<port>/big.bin
//
//   kesto::test::NginxServer tls({.root = files.path(), .https = true});
//   // https://127.0.0.1:<port>/...; trust tls.certificatePath() (CURLOPT_CAINFO), which
//   // names 127.0.0.1 and localhost.
//
// Configuration, pid file, logs and temporary folders all live in a private temporary
// folder, so it runs as root or not and never touches /etc/nginx. sendfile, ETags and
// byte ranges are on (nginx's defaults for static files). The constructor returns once the
// port accepts connections (bounded) and throws, with nginx's log, when it does not, or when
// nginx is not installed. The destructor stops and reaps it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kesto::test {

struct NginxOptions {
    std::filesystem::path root{};     // the folder served at "/"
    std::int64_t limitRate = 0;       // bytes per second per connection; 0: unlimited
    bool https = false;               // TLS with a self-signed certificate made at start
    std::string extraServerConfig{};  // more directives inside the server block
};

class NginxServer {
  public:
    static constexpr const char* kBinary = "/usr/sbin/nginx";

    explicit NginxServer(NginxOptions options);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const { return m_port; }
    // "http(s)://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;
    // The self-signed certificate (PEM) to trust; empty without https.
    const std::filesystem::path& certificatePath() const { return m_certificate; }
    std::filesystem::path accessLogPath() const;
    std::string errorLog() const;

  private:
    NginxOptions m_options;
    TempDir m_dir;
    int m_port = 0;
    std::filesystem::path m_certificate;
    std::unique_ptr<ChildProcess> m_process;
};

// Writes `bytes` to `path` (creating or replacing it); throws when it cannot.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kesto::test
