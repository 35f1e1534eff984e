/*
 * Runs a real nginx as a child process from a configuration generated into a temporary folder. The
 * constructor makes the folders, a certificate if https is asked for, then picks a port, writes
 * nginx.conf, starts the process and waits for the port, repeating from the port onwards on
 * failure. url() and errorLog() rely on the port and folder settled there.
 */
#include "support/nginx_server.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kesto::test {

namespace {

// Each attempt waits up to 10 seconds for the port, so a server that never listens costs about 30
// seconds before the constructor throws.
constexpr int kStartAttempts = 3;

// Fills both paths and has openssl write the files there. -nodes leaves the key without a
// passphrase, which nginx could not ask for here. The subjectAltName entries are what clients
// match the host against; the IP entry is needed because url() uses 127.0.0.1.
void makeCertificate(const std::filesystem::path& dir, std::filesystem::path& certificate,
                     std::filesystem::path& key) {
    certificate = dir / "cert.pem";
    key = dir / "key.pem";
    ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                          certificate.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                         {}, dir / "openssl.log");
    auto status = openssl.waitForExit(std::chrono::seconds(20));
    if (status != 0 || !std::filesystem::exists(certificate)) {
        throw std::runtime_error("openssl could not make a test certificate:\n" +
                                 openssl.logText());
    }
}

}  // namespace

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also catches a write that fails only at that
    // point, such as on a full disk.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// A relative root is made absolute because nginx would resolve it against its -p prefix, the
// temporary folder. If this throws, the destructor does not run, but the members already built are
// still destroyed, the process before its folder.
NginxServer::NginxServer(NginxOptions options) : m_options(std::move(options)) {
    if (::access(kBinary, X_OK) != 0) {
        throw std::runtime_error(
            std::string(kBinary) +
            " is missing: install the nginx package (scripts/install-deps.sh)");
    }
    const auto& dir = m_dir.path();
    // nginx creates the last level of its temp paths but not their parent, and it needs the log
    // folder to exist.
    std::filesystem::create_directories(dir / "logs");
    std::filesystem::create_directories(dir / "temp");
    std::filesystem::path key;
    if (m_options.https) {
        makeCertificate(dir, m_certificate, key);
    }
    // nginx may run as root here; the unprivileged worker user would need to read the
    // served folder, so the single process keeps the user it was started as.
    std::filesystem::path root = std::filesystem::absolute(m_options.root);

    // The port is chosen before nginx binds it, so another process may take it in
    // between; a new port is tried a few times before giving up.
    std::string lastError;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = freeLoopbackPort();
        std::ostringstream config;
        // Staying in the foreground without a master keeps nginx a single process that
        // ChildProcess holds directly; a daemon would detach from it.
        config << "daemon off;\n"
               << "master_process off;\n"
               << "worker_processes 1;\n"
               << "pid " << (dir / "nginx.pid").string() << ";\n"
               << "error_log " << (dir / "logs" / "error.log").string() << " info;\n"
               << "events { worker_connections 1024; }\n"
               << "http {\n"
               << "  access_log " << (dir / "logs" / "access.log").string() << ";\n"
               << "  client_body_temp_path " << (dir / "temp" / "body").string() << ";\n"
               << "  proxy_temp_path " << (dir / "temp" / "proxy").string() << ";\n"
               << "  fastcgi_temp_path " << (dir / "temp" / "fastcgi").string() << ";\n"
               << "  uwsgi_temp_path " << (dir / "temp" / "uwsgi").string() << ";\n"
               << "  scgi_temp_path " << (dir / "temp" / "scgi").string() << ";\n"
               << "  types { text/plain txt; text/html html; application/zip zip;\n"
               << "          application/pdf pdf; image/png png; video/mp4 mp4; }\n"
               << "  default_type application/octet-stream;\n"
               << "  sendfile on;\n"
               << "  etag on;\n"
               << "  keepalive_timeout 30s;\n"
               << "  keepalive_requests 10000;\n"
               << "  server {\n"
               << "    listen 127.0.0.1:" << m_port << (m_options.https ? " ssl" : "") << ";\n"
               << "    server_name localhost;\n"
               << "    root " << root.string() << ";\n";
        if (m_options.https) {
            config << "    ssl_certificate " << m_certificate.string() << ";\n"
                   << "    ssl_certificate_key " << key.string() << ";\n";
        }
        // A plain number means bytes per second: 2 << 20 is written as "limit_rate 2097152;".
        if (m_options.limitRate > 0) {
            config << "    limit_rate " << m_options.limitRate << ";\n";
        }
        // The extra directives share the server block with the "location /" below, so they must
        // not define that same location again: nginx rejects duplicates.
        config << m_options.extraServerConfig << "\n"
               << "    location / { }\n"
               << "  }\n"
               << "}\n";
        writeFile(dir / "nginx.conf", config.str());

        // -e names the error log before the configuration is read, so complaints about nginx.conf
        // also land where errorLog() looks.
        m_process = std::make_unique<ChildProcess>(
            std::vector<std::string>{kBinary, "-p", dir.string(), "-e",
                                     (dir / "logs" / "error.log").string(), "-c",
                                     (dir / "nginx.conf").string()},
            std::map<std::string, std::string>{}, dir / "logs" / "stdout.log");
        try {
            m_process->waitForPort(m_port, std::chrono::seconds(10));
            return;
        } catch (const std::exception& error) {
            // The log is read into the message first; then the process is ended so that the next
            // attempt can reuse the same folder, configuration and pid file. nginx appends to its
            // log, so later messages include earlier attempts' lines.
            lastError = std::string(error.what()) + "\n" + errorLog();
            m_process.reset();
        }
    }
    throw std::runtime_error("nginx did not start: " + lastError);
}

NginxServer::~NginxServer() {
    // Stop before the temporary folder goes away.
    m_process.reset();
}

// The path is appended as given, so it must begin with "/"; without it the text would run into the
// port number.
std::string NginxServer::url(std::string_view path) const {
    return std::string(m_options.https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::filesystem::path NginxServer::accessLogPath() const {
    return m_dir.path() / "logs" / "access.log";
}

// Reads the whole file on each call; a log that does not exist yet gives an empty string.
std::string NginxServer::errorLog() const {
    std::ifstream in(m_dir.path() / "logs" / "error.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kesto::test
