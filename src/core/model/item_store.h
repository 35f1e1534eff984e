#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/download_item.h"
#include "core/support/background_work.h"
#include "core/support/large_buffer.h"

namespace kesto {

// Keeps the list of downloads in one file between runs. Saves run in order,
// one at a time, on the program's pool (the writer), and keep the last error
// for the caller to tell and retry; a flush, or the store's end, writes what
// the pool has not taken yet on the waiting thread itself, so that the last
// save of a quit is written even when the pool has already shut down.
// Loading runs on the caller's thread, its decoding spread over the pool, drops entries that do not
// read, copies a damaged file aside as ".corrupt" and falls back to ".bak", the last list that read
// cleanly, when the file does not read or lost all or most of its entries.
class ItemStore {
  public:
    // The list lives at `fileURL`; else at $KESTO_ITEMS (taken as is, no folder
    // is created); else at items.json in the application data folder, which is
    // created when missing. `work` is the program's pool, which outlives the
    // store; without one (tests, tools) the store keeps a pool of its own.
    explicit ItemStore(std::optional<std::filesystem::path> fileURL = std::nullopt,
                       BackgroundWork* work = nullptr);
    // Finishes the saves already asked for.
    ~ItemStore();
    ItemStore(const ItemStore&) = delete;
    ItemStore& operator=(const ItemStore&) = delete;

    const std::filesystem::path& fileURL() const { return m_fileURL; }
    std::filesystem::path backupURL() const;   // items.json.bak
    std::filesystem::path corruptURL() const;  // items.json.corrupt

    // Returns at once; the list is written later, after earlier saves.
    void save(std::vector<DownloadItem> items);

    // One item's stored text, shared without copying between the main thread
    // and the writer: a string of its own, or a slice of the file the list
    // was read from, which it keeps.
    class EncodedItem {
      public:
        EncodedItem() = default;
        explicit EncodedItem(std::string text);
        EncodedItem(std::shared_ptr<const void> owner, std::string_view text)
            : m_owner(std::move(owner)), m_text(text) {}
        std::string_view text() const { return m_text; }
        explicit operator bool() const { return m_owner != nullptr; }
        // Whether `next` follows this text in the same buffer with only a
        // comma between them, as neighbours in a list read from its file do:
        // the two are then written as one text.
        bool joinsWith(const EncodedItem& next) const {
            const auto end = reinterpret_cast<uintptr_t>(m_text.data()) + m_text.size();
            return m_owner && m_owner == next.m_owner &&
                   reinterpret_cast<uintptr_t>(next.m_text.data()) == end + 1 &&
                   m_text.data()[m_text.size()] == ',';
        }
        // This text through the end of `last`, which follows it in a chain of
        // joinsWith().
        EncodedItem joinedThrough(const EncodedItem& last) const {
            return EncodedItem(
                m_owner, std::string_view(m_text.data(),
                                          static_cast<size_t>(last.m_text.data() - m_text.data()) +
                                              last.m_text.size()));
        }

      private:
        std::shared_ptr<const void> m_owner;
        std::string_view m_text;
    };
    using EncodedRun = std::shared_ptr<const std::vector<EncodedItem>>;
    // The same save from texts made by encodeItem(), the list's items in
    // order run after run: the caller keeps the runs in which nothing
    // changed, so saving a long list costs it little more than what changed.
    // `written` runs on the writer's thread once this list is on disk (not
    // after a failed write). The data of each file in `syncFirst` is synced
    // before the list is written, so a list that claims a partial file's
    // bytes never reaches the disk ahead of them; a file that is gone is
    // passed over.
    void saveEncoded(std::vector<EncodedRun> runs, std::function<void()> written = {},
                     std::vector<std::filesystem::path> syncFirst = {});
    // How a file's data is synced for saveEncoded(); tests watch the order.
    // Called on the writer's thread; set it before the saves it should see.
    using DataSync = std::function<void(const std::filesystem::path&)>;
    void setDataSync(DataSync sync) { m_dataSync = std::move(sync); }
    // One item as it stands in the list's text.
    static std::string encodeItem(const DownloadItem& item);
    // Every item, a long list's slices run through `spread` (none: one after
    // another on the calling thread).
    static std::vector<EncodedItem> encodeEach(const std::vector<DownloadItem>& items,
                                               const BackgroundWork::Spread& spread = {});
    // Blocks until every write asked for before this call is done (or failed).
    void flush();
    // Why the last save failed (the disk full, the folder read-only); none
    // once a save succeeds again. Safe from any thread.
    std::optional<std::string> lastSaveError() const;
    // Whether a save asked for now had better wait for a later tick. A long
    // list (megabytes) is written in full each time, and a completed download
    // syncs its file behind that write: its saves never queue up and take at
    // most a tenth of the time, so the disk is mostly the downloads'.
    bool saveWouldCrowd() const;
    // How the last load found the list. Only a list read whole tells which
    // files on disk are no item's any more; any other reading may have lost
    // items that still have files.
    enum class Reading {
        whole,                // the list file read, every entry of it
        emptyBesideBackup,    // the list file holds no item, a backup is there
        fromBackup,           // the list file did not read; the backup stands in
        missingBesideBackup,  // no list file; the backup stands in
        damaged,              // entries dropped, or nothing read and no backup
        missing,              // neither a list file nor a backup
    };
    // Never fails: a missing, damaged or unreadable list gives the backup's
    // items or an empty list. The backup or damaged copy it makes is written
    // on the writer's thread, before any later save; flush() waits for it too.
    std::vector<DownloadItem> load();
    // An item whose stored file name was not plain: it is listed under the
    // name the cleaning rule makes of it, and its files on disk still carry
    // the stored one.
    struct Renamed {
        Uuid item;
        std::string storedName;
        bool operator==(const Renamed&) const = default;
    };
    // The same with each item's stored text, for saveEncoded(): where the
    // file holds an item exactly as encodeItem() writes it, a slice of the
    // file; else the item encoded anew.
    struct Loaded {
        std::vector<DownloadItem> items;
        std::vector<EncodedItem> texts;  // parallel to items
        // The list file holds these items exactly as a save of them would
        // write them (read cleanly, each item's text the file's own): saving
        // them unchanged would write the same list again.
        bool asStored = false;
        Reading reading = Reading::missing;
        // In no particular order; an item may be named more than once when
        // a backup stands in for a damaged list.
        std::vector<Renamed> renamed;
    };
    Loaded loadEncoded();
    // Whether the last load found the list damaged (entries dropped, or a
    // file that does not read, empty ones included): the user is told once.
    bool recovered() const { return m_recovered; }
    Reading reading() const { return m_reading; }
    // Whether the list file must be written at the next save even when the
    // list did not change since it was loaded: it was damaged (the damage
    // is kept aside) or missing, and what was loaded came from elsewhere.
    bool rewriteDue() const;

    // The list as stored: a compact JSON array of item objects.
    static std::string encode(const std::vector<DownloadItem>& items);
    struct Decoded {
        std::vector<DownloadItem> items;
        size_t badEntries = 0;  // elements that were not valid items
        // Parallel to items, when asked for: see loadEncoded().
        std::vector<EncodedItem> texts;
        size_t reencoded = 0;          // texts written anew rather than the data's own
        std::vector<Renamed> renamed;  // in no particular order
    };
    // None when the data is not a JSON array (after an optional UTF-8 BOM).
    // With `owner`, the holder of `data`, each item's text comes too. A
    // long list's slices run through `spread`, as encodeEach()'s do.
    static std::optional<Decoded> decode(std::string_view data,
                                         std::shared_ptr<const void> owner = nullptr,
                                         const BackgroundWork::Spread& spread = {});

  private:
    struct Writer;

    // Writes the bytes as read to a side file, off the caller's thread.
    void copyAside(const std::filesystem::path& file, std::shared_ptr<const LargeBuffer> data);
    Loaded load(bool withTexts);
    Loaded readList(bool withTexts);
    Loaded loadBackup(bool withTexts);
    // The backup's items with the damaged list's readable ones put in.
    static Loaded withNewer(Loaded backup, Decoded list, bool withTexts);

    std::filesystem::path m_fileURL;
    std::unique_ptr<BackgroundWork> m_ownWork;
    BackgroundWork& m_work;
    // Shared with the pool's job that writes, which may start after the
    // store has gone (and then finds nothing left to write).
    std::shared_ptr<Writer> m_writer;
    DataSync m_dataSync;
    bool m_recovered = false;
    Reading m_reading = Reading::missing;
};

}  // namespace kesto
