#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json_fwd.h"

namespace kesto::test {

// kesto-host started on two pipes, as a browser starts it. Every read is
// bounded in time; the child is killed and reaped on destruction.
class HostDriver {
  public:
    // `environment` is added to the test's own; the host runs in
    // `workingDir` when one is given, and writes its standard error to
    // `errorFile` when one is given (else to the test's).
    explicit HostDriver(std::map<std::string, std::string> environment,
                        const std::filesystem::path& workingDir = {},
                        const std::filesystem::path& errorFile = {});
    ~HostDriver();
    HostDriver(const HostDriver&) = delete;
    HostDriver& operator=(const HostDriver&) = delete;

    // Raw bytes to the host's standard input.
    void write(std::string_view bytes);
    // One frame: little-endian length, then the body.
    void sendFrame(std::string_view body);
    void closeInput();

    // The next reply frame's body parsed, or nothing when the output ended
    // (or stayed silent for `timeout`).
    std::optional<Json> readReply(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same, unparsed.
    std::optional<std::string> readReplyText(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything the host writes until it closes its output.
    std::string readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Exit status, or nothing while still running after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // What the host used in all, once it has exited: its peak resident
    // memory in bytes and its processor time (user and system) in seconds.
    struct Usage {
        size_t peakBytes = 0;
        double cpuSeconds = 0;
    };
    std::optional<Usage> usage() const { return m_usage; }

    // One frame with the length as a little-endian prefix.
    static std::string frame(std::string_view body);

  private:
    // Reads exactly n bytes unless the output ends or time runs out.
    std::string readBytes(size_t n, std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    int m_in = -1;   // our end of the host's stdin
    int m_out = -1;  // our end of the host's stdout
    std::optional<int> m_status;
    std::optional<Usage> m_usage;
};

}  // namespace kesto::test
