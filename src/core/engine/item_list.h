#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/download_item.h"
#include "core/model/item_store.h"
#include "core/support/uuid.h"

namespace kesto {

// What changed in the list since observers last heard of it. The three lists
// are disjoint; an item added and removed again in between is in none.
struct ItemChanges {
    std::vector<Uuid> changed;  // edited in place
    std::vector<Uuid> added;    // new, anywhere in the list: find them by identifier
    std::vector<Uuid> removed;
    // The items that stayed are no longer in the same relative order, or what
    // changed is not known item by item: readers rebuild.
    bool reordered = false;
    bool empty() const { return changed.empty() && added.empty() && removed.empty() && !reordered; }
};

// The manager's item list with what it needs to stay cheap at 100,000 items:
// the position of each identifier, the links and the names of the items, the
// queued items in list order, the stored text of each item and a log of what
// changed. Every change goes through here, so all of these stay in step with
// the list. Main thread only.
class ItemList {
  public:
    const std::vector<DownloadItem>& items() const { return m_items; }
    size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    const DownloadItem& operator[](size_t position) const { return m_items[position]; }

    // The position of the first item with this identifier.
    std::optional<size_t> indexOf(const Uuid& id) const;
    const DownloadItem* find(const Uuid& id) const;

    // Takes a whole new list (a load): readers rebuild.
    void reset(std::vector<DownloadItem> items);
    // The same with each item's stored text as the store read it.
    void reset(std::vector<DownloadItem> items, std::vector<ItemStore::EncodedItem> texts);
    // `position` is clamped to the end.
    void insert(size_t position, DownloadItem item);
    void append(DownloadItem item) { insert(m_items.size(), std::move(item)); }
    DownloadItem erase(size_t position);
    void moveToFront(size_t position);
    // Removes every item matching, in one pass; the number removed.
    template <class Predicate>
    size_t eraseIf(Predicate&& matches);

    void replace(size_t position, DownloadItem item);
    // Changes one item in place through `change(DownloadItem&)`.
    template <class Edit>
    void edit(size_t position, Edit&& change);

    // Positions of the items with this link, in list order.
    std::vector<size_t> positionsOf(const Url& url) const;
    // Whether an item in any state, other than `except`, is named `fileName`
    // in `directory`.
    bool holdsName(const std::filesystem::path& directory, const std::string& fileName,
                   const std::optional<Uuid>& except = std::nullopt) const;
    // Whether an item that is not completed has this partial file.
    bool partialInUse(const std::filesystem::path& partial) const;
    // The identifiers of the first `count` queued items in list order.
    std::vector<Uuid> firstQueued(size_t count) const;

    // What changed since the last call.
    ItemChanges takeChanges();
    bool hasChanges() const {
        return !m_logged.empty() || m_loggedThrough < m_log.size() || m_reordered;
    }
    // Every item's stored text in runs, re-encoding only the items changed
    // since the last call and rebuilding only the runs that hold them: what a
    // save hands to the writer thread. Written out one after the other with
    // commas between, the texts are the list's text; a text may hold several
    // neighbouring items.
    std::vector<ItemStore::EncodedRun> encoded();
    // Whether the list is what encoded() last gave, or what the texts handed
    // to reset() say: no item changed, came or went since.
    bool encodedCurrent() const;

  private:
    // `dropped`: an entry an item's later change made void.
    enum class Change { changed, added, removed, dropped };
    struct Keys {
        size_t url = 0;   // the link's hash: items are told apart by their links
        size_t name = 0;  // the hash of the folder and the file name
        bool queued = false;
    };

    static Keys keysOf(const DownloadItem& item);
    void addKeys(const Keys& keys, const Uuid& id);
    // Whether an item named `fileName` in `directory` satisfies `matches`.
    template <class Matches>
    bool anyNamed(const std::filesystem::path& directory, const std::string& fileName,
                  Matches&& matches) const;
    void removeKeys(const Keys& keys, const Uuid& id);
    void afterEdit(size_t position, const Keys& before);
    // Positions in [from, to) hold other items now; the index is mended there.
    void reindex(size_t from, size_t to);
    void rebuild();
    void record(const Uuid& id, Change change);
    // A later change of an item logged before.
    void relog(std::unordered_map<Uuid, size_t>::iterator logged, Change change);
    // The entries logged without their place (a removal of many) get it.
    void indexLog();
    // The runs holding these positions must be made again.
    void runsChanged(size_t from, size_t to);
    // Encodes what changed in this run and hands its texts to m_runs.
    void makeRun(size_t run);

    std::vector<DownloadItem> m_items;
    // Parallel to m_items; empty where the item changed since it was encoded.
    std::vector<ItemStore::EncodedItem> m_encoded;
    // m_encoded cut into runs of kRun items; a run is remade when one of its
    // positions changed.
    static constexpr size_t kRun = 1024;
    std::vector<ItemStore::EncodedRun> m_runs;
    std::vector<char> m_runStale;
    std::unordered_map<Uuid, size_t> m_index;
    std::unordered_multimap<size_t, Uuid> m_byUrl;
    std::unordered_multimap<size_t, Uuid> m_byName;
    // Made again when next asked for once it is stale.
    mutable std::set<size_t> m_queued;
    mutable bool m_queuedStale = false;

    // What changed, in order, one live entry per item. An item's entry is
    // found through m_logged; the entries from m_loggedThrough on are items
    // a removal of many took out with nothing logged for them before, which
    // get their place only if another change comes before the log is taken:
    // clearing 70,000 items then costs no node of a map per item.
    std::vector<std::pair<Uuid, Change>> m_log;
    std::unordered_map<Uuid, size_t> m_logged;
    size_t m_loggedThrough = 0;
    bool m_reordered = false;
};

template <class Predicate>
size_t ItemList::eraseIf(Predicate&& matches) {
    size_t kept = 0;
    const size_t count = m_items.size();
    // Entries of an earlier removal of many get their place first, so that
    // every item logged before is found below.
    indexLog();
    for (size_t i = 0; i < count; ++i) {
        if (matches(static_cast<const DownloadItem&>(m_items[i]))) {
            if (kept == i) {
                m_log.reserve(m_log.size() + count - i);
            }
            const Uuid& id = m_items[i].id;
            // A second item with the identifier of an earlier one (a stored
            // list may hold one twice) takes the way that looks at every
            // entry logged; an item logged before has its entry.
            const auto first = m_index.find(id);
            if (first == m_index.end() || first->second != i) {
                record(id, Change::removed);
            } else if (const auto logged = m_logged.empty() ? m_logged.end() : m_logged.find(id);
                       logged != m_logged.end()) {
                relog(logged, Change::removed);
            } else {
                m_log.emplace_back(id, Change::removed);
            }
            continue;
        }
        if (kept != i) {
            m_items[kept] = std::move(m_items[i]);
            m_encoded[kept] = std::move(m_encoded[i]);
        }
        ++kept;
    }
    m_items.resize(kept);
    m_encoded.resize(kept);
    if (kept != count) {
        rebuild();
        runsChanged(0, count);
    }
    return count - kept;
}

template <class Edit>
void ItemList::edit(size_t position, Edit&& change) {
    const Keys before = keysOf(m_items[position]);
    const Uuid id = m_items[position].id;
    change(m_items[position]);
    // An identifier is what the index is keyed by; it never changes in place.
    m_items[position].id = id;
    afterEdit(position, before);
}

}  // namespace kesto
