#include "core/engine/finish_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/model/file_category.h"
#include "core/model/file_names.h"
#include "core/support/json.h"
#include "core/support/log.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCompactAfterLines = 1000;
// A note names the few downloads being finished; anything near this is not
// a note this program wrote.
constexpr size_t kMaxNoteBytes = 64 << 20;

// The note, opened only when it is a regular file of this user and not a
// symbolic link; -1 otherwise.
int openNote(const fs::path& file, int flags) {
    const int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

std::optional<std::string> readNote(const fs::path& file) {
    const int fd = openNote(file, O_RDONLY);
    if (fd < 0) {
        if (errno != ENOENT) {
            KESTO_LOG(store, warning, "the note of finishing downloads is not a file of ours");
        }
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || text.size() + static_cast<size_t>(n) > kMaxNoteBytes) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

FinishJournal::FinishJournal(fs::path file) : m_file(std::move(file)) {}

void FinishJournal::record(const Entry& entry) {
    std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(entry.id, entry);
    appendEntryLocked(entry);
}

void FinishJournal::appendEntryLocked(const Entry& entry) {
    Json line{{"id", entry.id.string()},
              {"directory", entry.directory.string()},
              {"fileName", entry.fileName},
              {"finalName", entry.finalName},
              {"size", entry.size}};
    if (!entry.item.empty()) {
        line["item"] = entry.item;
    }
    appendLocked(line);
}

void FinishJournal::forget(const std::vector<Uuid>& ids) {
    std::lock_guard lock(m_mutex);
    bool erased = false;
    for (const Uuid& id : ids) {
        if (m_entries.erase(id) > 0) {
            erased = true;
            if (!m_entries.empty()) {
                appendLocked(Json{{"id", id.string()}, {"done", true}});
            }
        }
    }
    if (erased && m_entries.empty()) {
        // Nothing is being finished: the note starts over empty.
        std::error_code ignored;
        fs::remove(m_file, ignored);
        m_lines = 0;
    } else if (m_lines > kCompactAfterLines) {
        // A long batch keeps some download finishing all the time: the
        // note is written anew, with only what is still being finished.
        fs::path temporary = m_file;
        temporary += ".tmp";
        std::error_code ignored;
        fs::remove(temporary, ignored);
        std::swap(temporary, m_file);
        m_lines = 0;
        for (const auto& [id, entry] : m_entries) {
            appendEntryLocked(entry);
        }
        std::swap(temporary, m_file);
        if (::rename(temporary.c_str(), m_file.c_str()) != 0) {
            fs::remove(temporary, ignored);
        }
    }
}

std::vector<FinishJournal::Entry> FinishJournal::load() {
    std::lock_guard lock(m_mutex);
    const auto text = readNote(m_file);
    if (!text) {
        return {};
    }
    // One object a line, in the order written; a line cut short by a crash
    // does not read and is skipped.
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) {
            end = text->size();
        }
        const auto json = parseJson(std::string_view(*text).substr(start, end - start), 4);
        start = end + 1;
        if (!json || !json->is_object()) {
            continue;
        }
        const auto id = jsonString(*json, "id");
        const auto uuid = id ? Uuid::parse(*id) : std::nullopt;
        if (!uuid) {
            continue;
        }
        if (jsonBool(*json, "done").value_or(false)) {
            m_entries.erase(*uuid);
            continue;
        }
        const auto directory = jsonString(*json, "directory");
        const auto fileName = jsonString(*json, "fileName");
        const auto finalName = jsonString(*json, "finalName");
        const auto size = jsonInt(*json, "size");
        if (directory && fileName && finalName && size) {
            m_entries.insert_or_assign(
                *uuid, Entry{*uuid, fs::path(*directory), *fileName, *finalName, *size,
                             jsonString(*json, "item").value_or("")});
        }
    }
    std::vector<Entry> entries;
    for (const auto& [id, entry] : m_entries) {
        entries.push_back(entry);
    }
    return entries;
}

bool FinishJournal::trustworthy(const Entry& entry, const std::optional<fs::path>& listedFolder,
                                const fs::path& downloadFolder) {
    if (!FileNames::isPlain(entry.fileName) || !FileNames::isPlain(entry.finalName)) {
        return false;
    }
    if (listedFolder) {
        return entry.directory == *listedFolder;
    }
    if (entry.directory == downloadFolder) {
        return true;
    }
    const std::string sub = entry.directory.filename().string();
    return entry.directory.parent_path() == downloadFolder &&
           std::ranges::any_of(FileCategory::allCases(),
                               [&](FileCategory category) { return category.isFolderName(sub); });
}

void FinishJournal::appendLocked(const Json& line) {
    // Appended, never renamed over: a rename that replaces a file makes
    // some file systems write the new one out at once, a wait every
    // finished download would pay.
    const std::string text = dumpJson(line) + "\n";
    const int fd = openNote(m_file, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) {
        KESTO_LOG(store, warning, "cannot write the note of finishing downloads");
        return;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    if (::close(fd) != 0 || !ok) {
        KESTO_LOG(store, warning, "cannot write the note of finishing downloads");
    }
    ++m_lines;
}

}  // namespace kesto
