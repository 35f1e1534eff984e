#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/support/json.h"
#include "core/support/named_thread.h"

namespace kesto {

// The user-defaults store: one JSON object of keys and values in a file.
// Thread-safe. A missing file gives an empty store; a damaged one is kept
// aside as "<file>.corrupt" before anything replaces it. A write that fails
// keeps the values in memory, is told by lastWriteError() and is retried by
// the next change or by retryWrite().
class UserDefaults {
  public:
    explicit UserDefaults(std::filesystem::path file);
    // Finishes the deferred write still pending.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The process-wide store at $XDG_CONFIG_HOME/Kesto/defaults.json.
    static UserDefaults& standard();

    std::optional<Json> value(const std::string& key) const;
    // Written through before returning.
    void set(const std::string& key, Json value);
    // For values that change often (counters updated every second): written
    // soon on the store's own thread, many changes in one write.
    void setDeferred(const std::string& key, Json value);
    void remove(const std::string& key);

    std::optional<std::string> string(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;

    const std::filesystem::path& file() const { return m_file; }
    std::filesystem::path corruptFile() const;

    // Why the last write failed; none once a write succeeds again.
    std::optional<std::string> lastWriteError() const;
    // Writes again after a failure, off the caller's thread.
    void retryWrite();
    // Waits until every change made before the call is written (or failed).
    void flush();

  private:
    // Writes the newest values; serialised by m_writeMutex so that the file
    // always ends with the latest of concurrent writes.
    void writeNow();
    void read();
    void wakeWriter();
    // Under m_mutex.
    void startWriter();
    void runWriter();

    std::filesystem::path m_file;
    mutable std::mutex m_mutex;
    Json m_values = Json::object();
    uint64_t m_version = 0;  // changes made so far
    uint64_t m_written = 0;  // the newest version a write was tried for
    std::optional<std::string> m_writeError;
    // A damaged file that could not be kept aside is never replaced.
    bool m_keepFile = false;

    std::mutex m_writeMutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    bool m_writerBusy = false;
    bool m_writerWanted = false;
    bool m_stopping = false;
    // The standard defaults live as long as the process and are written
    // after the program's pool has gone: their writer is a thread of its own.
    NamedThread m_writer;
};

}  // namespace kesto
