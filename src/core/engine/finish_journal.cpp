#include "core/engine/finish_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/support/atomic_file.h"
#include "core/support/json.h"
#include "core/support/log.h"

namespace kesto {

namespace fs = std::filesystem;

FinishJournal::FinishJournal(fs::path file) : m_file(std::move(file)) {}

void FinishJournal::record(const Entry& entry) {
    std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(entry.id, entry);
    writeLocked();
}

void FinishJournal::forget(const std::vector<Uuid>& ids) {
    std::lock_guard lock(m_mutex);
    size_t erased = 0;
    for (const Uuid& id : ids) {
        erased += m_entries.erase(id);
    }
    if (erased > 0) {
        writeLocked();
    }
}

std::vector<FinishJournal::Entry> FinishJournal::load() {
    std::lock_guard lock(m_mutex);
    std::vector<Entry> entries;
    const auto text = readFile(m_file);
    if (!text) {
        return entries;
    }
    const auto json = parseJson(*text, 8);
    if (!json || !json->is_array()) {
        KESTO_LOG(store, warning, "the note of finishing downloads does not read; ignored");
        return entries;
    }
    for (const Json& object : *json) {
        const auto id = jsonString(object, "id");
        const auto directory = jsonString(object, "directory");
        const auto fileName = jsonString(object, "fileName");
        const auto finalName = jsonString(object, "finalName");
        const auto size = jsonInt(object, "size");
        const auto uuid = id ? Uuid::parse(*id) : std::nullopt;
        if (!uuid || !directory || !fileName || !finalName || !size) {
            continue;
        }
        Entry entry{*uuid, fs::path(*directory), *fileName, *finalName, *size};
        m_entries.insert_or_assign(entry.id, entry);
        entries.push_back(std::move(entry));
    }
    return entries;
}

void FinishJournal::writeLocked() {
    if (m_entries.empty()) {
        std::error_code ignored;
        fs::remove(m_file, ignored);
        return;
    }
    Json list = Json::array();
    for (const auto& [id, entry] : m_entries) {
        list.push_back(Json{{"id", id.string()},
                            {"directory", entry.directory.string()},
                            {"fileName", entry.fileName},
                            {"finalName", entry.finalName},
                            {"size", entry.size}});
    }
    const std::string text = dumpJson(list);
    // A fresh temporary name each time, renamed over the note: a reader never
    // sees half of it.
    fs::path temporary = m_file;
    temporary += "." + Uuid::make().string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        KESTO_LOG(store, warning, "cannot write the note of finishing downloads");
        return;
    }
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), m_file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        KESTO_LOG(store, warning, "cannot write the note of finishing downloads");
    }
}

}  // namespace kesto
