/*
 * Keeps settings as one JSON object in memory and rewrites the whole file when they change. set()
 * and remove() write on the calling thread, while setDeferred() and retryWrite() leave the write
 * to a background thread that flush() waits for. m_mutex guards the values and flags, and
 * m_writeMutex lets one file write run at a time. Where both are needed, m_writeMutex is taken
 * first, so writeNow() must not be called with m_mutex held.
 */
#include "core/support/user_defaults.h"

#include <algorithm>

#include "core/support/atomic_file.h"
#include "core/support/log.h"
#include "core/support/paths.h"

namespace kesto {

namespace {

// The file holds the user's settings: readable by the user alone.
constexpr mode_t kFileMode = 0600;

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : m_file(std::move(file)) {
    // Needs no lock, as the writer thread does not exist yet.
    read();
    // The writer is started with the store, not on its first write: that
    // write comes from the main thread's one-second tick once downloads run
    // (today's byte count), where starting a thread is a hitch.
    std::lock_guard lock(m_mutex);
    startWriter();
}

void UserDefaults::read() {
    // At most 64 MiB is read.
    auto text = readFile(m_file, 64 << 20);
    if (!text) {
        // Too large or unreadable but present: the same as damaged.
        if (text.error() == std::errc::no_such_file_or_directory ||
            text.error() == std::errc::not_a_directory)
            return;
        // From here on writeNow() returns early: changes live in memory only, and the error below
        // stays set.
        m_keepFile = true;
        m_writeError = text.error().message();
        return;
    }
    // Valid JSON that is not an object, such as a list, is treated as damaged too.
    if (auto parsed = parseJson(*text); parsed && parsed->is_object()) {
        m_values = std::move(*parsed);
        return;
    }
    if (text->empty())
        return;
    // The next write would replace what may be the only copy of the user's
    // settings: keep the bytes as they are for whoever mends them.
    if (auto kept = writeFileAtomically(corruptFile(), *text, kFileMode); !kept) {
        // The copy could not be made, so the original has to stay untouched.
        m_keepFile = true;
        m_writeError = kept.error().message();
    }
}

UserDefaults::~UserDefaults() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock, so that the writer cannot miss it between testing its condition and
        // going to sleep.
        m_stopping = true;
    }
    m_wake.notify_all();
    // A deferred write still wanted is carried out before the thread ends.
    m_writer.join();
}

UserDefaults& UserDefaults::standard() {
    static UserDefaults store(paths::appConfig() / "defaults.json");
    return store;
}

std::filesystem::path UserDefaults::corruptFile() const {
    std::filesystem::path out = m_file;
    out += ".corrupt";
    return out;
}

std::optional<Json> UserDefaults::value(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    return *it;
}

void UserDefaults::set(const std::string& key, Json value) {
    {
        std::lock_guard lock(m_mutex);
        m_values[key] = std::move(value);
        // Raised under the same lock as the change, so that a version number always stands for one
        // state of the values.
        ++m_version;
    }
    writeNow();
}

void UserDefaults::setDeferred(const std::string& key, Json value) {
    {
        std::lock_guard lock(m_mutex);
        m_values[key] = std::move(value);
        ++m_version;
    }
    wakeWriter();
}

void UserDefaults::remove(const std::string& key) {
    {
        std::lock_guard lock(m_mutex);
        // Removing an absent key changes nothing and costs no write.
        if (m_values.erase(key) == 0)
            return;
        ++m_version;
    }
    writeNow();
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return jsonString(m_values, key);
}

std::optional<int64_t> UserDefaults::integer(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return jsonInt(m_values, key);
}

std::optional<double> UserDefaults::number(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return jsonDouble(m_values, key);
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return jsonBool(m_values, key);
}

std::optional<std::string> UserDefaults::lastWriteError() const {
    std::lock_guard lock(m_mutex);
    return m_writeError;
}

void UserDefaults::retryWrite() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_writeError)
            return;
        // Zero makes runWriter() write even though the version has not moved since the failed
        // attempt.
        m_written = 0;
    }
    wakeWriter();
}

void UserDefaults::flush() {
    std::unique_lock lock(m_mutex);
    // Both flags are needed: the writer clears m_writerWanted before it writes, and m_writerBusy
    // covers the write itself.
    m_idle.wait(lock, [&] { return !m_writerWanted && !m_writerBusy; });
}

void UserDefaults::writeNow() {
    // Held from the snapshot to the end of the write. Otherwise a slow write of an older snapshot
    // could replace a newer one.
    std::lock_guard writing(m_writeMutex);
    std::string text;
    uint64_t version = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_keepFile)
            return;
        version = m_version;
        // Only the dump is made under m_mutex; the disk work below runs without it, so readers are
        // not held up.
        text = dumpJson(m_values);
    }
    std::error_code ec;
    std::filesystem::create_directories(m_file.parent_path(), ec);
    const auto written = writeFileAtomically(m_file, text, kFileMode);
    std::lock_guard lock(m_mutex);
    // A failed attempt counts as well, so the writer does not repeat it unless a value changes or
    // retryWrite() asks.
    m_written = std::max(m_written, version);
    if (written) {
        m_writeError.reset();
    } else {
        // Logged only when the message differs from the last one, so repeated failures do not fill
        // the log.
        if (m_writeError != written.error().message())
            KESTO_LOG(store, warning,
                      "cannot save " + m_file.string() + ": " + written.error().message());
        m_writeError = written.error().message();
    }
}

void UserDefaults::wakeWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_writerWanted = true;
        startWriter();
    }
    m_wake.notify_one();
}

// Called with m_mutex held, which keeps two callers from both starting a thread.
void UserDefaults::startWriter() {
    if (!m_writer.running()) {
        m_writer = NamedThread("kesto.defaults", [this](std::stop_token) { runWriter(); });
    }
}

void UserDefaults::runWriter() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || m_writerWanted; });
        if (!m_writerWanted)
            return;  // stopping with nothing left
        m_writerWanted = false;
        // Skips a write that set() has already made: if a deferred change made version 6 and set()
        // then wrote version 7, both numbers are 7 and nothing is left to do.
        if (m_written < m_version || m_written == 0) {
            m_writerBusy = true;
            // writeNow() locks m_mutex itself and would deadlock if it were still held here.
            lock.unlock();
            writeNow();
            lock.lock();
            m_writerBusy = false;
        }
        // A request that came in during the write keeps flush() waiting for another round.
        if (!m_writerWanted)
            m_idle.notify_all();
    }
}

}  // namespace kesto
