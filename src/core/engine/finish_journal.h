#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/support/json_fwd.h"
#include "core/support/uuid.h"

namespace kesto {

// A small file beside the item list that names each download whose finished
// file is being moved into place, until a saved list says it is completed.
// The list is saved at most once a second; without this note, a crash in
// between would leave the moved file owned by no item and the item, finding
// no partial file, would fetch everything again under a new name.
//
// Written from the downloaders' threads and read at start-up: every method
// is safe on any thread. Each change is one appended line (no sync): the
// note guards against the process dying, and the move it describes is no
// more durable than it is.
class FinishJournal {
  public:
    struct Entry {
        Uuid id;
        std::filesystem::path directory;
        std::string fileName;   // the name whose partial file holds the data
        std::string finalName;  // where that file is being moved
        int64_t size = 0;       // the complete file's size, already synced
        // The item as the list stores it: a download added and finished
        // between two saves is in no saved list, and is found again here.
        std::string item;
        bool operator==(const Entry&) const = default;
    };

    explicit FinishJournal(std::filesystem::path file);
    const std::filesystem::path& file() const { return m_file; }

    // Replaces any entry of the same item; on disk when it returns.
    void record(const Entry& entry);
    // Drops the entries of these items (their completion has been saved).
    void forget(const std::vector<Uuid>& ids);
    // What the file holds; entries that do not read are skipped. Also makes
    // them this journal's own, so that forget() keeps the others. The note
    // is read and written only as a regular file of this user, never
    // through a symbolic link: another program may have put anything there.
    std::vector<Entry> load();

    // Whether an entry may be acted on: its names are plain file names
    // (FileNames::isPlain), and its folder is the listed item's own
    // (`listedFolder`) or, for an item the list lacks, the download folder
    // or one of its category subfolders.
    static bool trustworthy(const Entry& entry,
                            const std::optional<std::filesystem::path>& listedFolder,
                            const std::filesystem::path& downloadFolder);

  private:
    void appendLocked(const Json& line);
    void appendEntryLocked(const Entry& entry);

    std::filesystem::path m_file;
    std::mutex m_mutex;
    std::map<Uuid, Entry> m_entries;
    size_t m_lines = 0;  // appended since the note was last written anew
};

}  // namespace kesto
