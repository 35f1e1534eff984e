/*
 * Holds the download items in list order, with an index by identifier, hash maps by link and by
 * folder and name, and a set of queued positions built on demand. Insertions, removals, moves and
 * edits change the items and their encoded texts in step, then bring the indexes up to date, mark
 * the affected runs of texts stale and, except for moves, log the change. takeChanges() hands out
 * the log folded to the net effect per item and starts a new one. encoded() remakes only stale
 * runs, so a save after a small edit reuses the other texts.
 */
#include "core/engine/item_list.h"

#include <algorithm>
#include <cstdint>

namespace kesto {

namespace fs = std::filesystem;

namespace {

// The hash of a folder and a name, alike for folders that compare equal as
// paths (element by element: "/a//b" is "/a/b"). Only the hash is kept, and
// it is made without building a text: every listed item has one.
size_t nameHash(const fs::path& directory, const std::string& fileName) {
    // Different names may still share a hash, so whoever looks up by it must compare the real
    // folder and name afterwards.
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    const auto add = [&hash](char c) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    };
    char previous = '\0';
    for (const char c : directory.native()) {
        // A slash after a slash is skipped: "/a//b" feeds in the same characters as "/a/b".
        if (c != '/' || previous != '/') {
            add(c);
        }
        previous = c;
    }
    // Marks where the folder ends; without it "/a" with "bc" and "/ab" with "c" would hash alike.
    add('\0');
    for (const char c : fileName) {
        add(c);
    }
    return static_cast<size_t>(hash);
}

}  // namespace

std::optional<size_t> ItemList::indexOf(const Uuid& id) const {
    const auto found = m_index.find(id);
    if (found == m_index.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The pointer leads into the vector, so it holds only until the list next changes.
const DownloadItem* ItemList::find(const Uuid& id) const {
    const auto position = indexOf(id);
    return position ? &m_items[*position] : nullptr;
}

// Has to be taken before an item changes or is moved from: its entries in the maps can only be
// found again under the old hashes.
ItemList::Keys ItemList::keysOf(const DownloadItem& item) {
    Keys keys;
    keys.url = std::hash<std::string>{}(item.url.string());
    keys.name = nameHash(item.directory, item.fileName);
    keys.queued = item.state == DownloadState::queued;
    return keys;
}

void ItemList::addKeys(const Keys& keys, const Uuid& id) {
    m_byUrl.emplace(keys.url, id);
    m_byName.emplace(keys.name, id);
}

namespace {

// Takes out a single entry even if several match, so that of two items sharing identifier and key
// the other one keeps its entry.
void eraseOne(std::unordered_multimap<size_t, Uuid>& keys, size_t key, const Uuid& id) {
    auto [first, last] = keys.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            keys.erase(it);
            return;
        }
    }
}

}  // namespace

void ItemList::removeKeys(const Keys& keys, const Uuid& id) {
    eraseOne(m_byUrl, keys.url, id);
    eraseOne(m_byName, keys.name, id);
}

void ItemList::reindex(size_t from, size_t to) {
    // The first item with an identifier wins, as a front-to-back search would
    // find it: a stored list may hold the same identifier twice. An entry
    // before `from` is still right; one inside the range is kept only when
    // it names an earlier position of this pass.
    for (size_t j = from; j < to; ++j) {
        const Uuid& id = m_items[j].id;
        auto [it, inserted] = m_index.try_emplace(id, j);
        if (inserted) {
            continue;
        }
        const size_t known = it->second;
        // After an insertion at 2, the item pushed from 2 to 3 still has entry 2; position 2 now
        // holds another identifier, so the entry becomes 3.
        if (known < from || (known < j && m_items[known].id == id)) {
            continue;
        }
        it->second = j;
    }
}

void ItemList::rebuild() {
    m_index.clear();
    m_byUrl.clear();
    m_byName.clear();
    m_index.reserve(m_items.capacity());
    m_byUrl.reserve(m_items.capacity());
    m_byName.reserve(m_items.capacity());
    for (size_t j = 0; j < m_items.size(); ++j) {
        // try_emplace leaves an existing entry alone, so the first of two equal identifiers wins
        // here as in reindex().
        m_index.try_emplace(m_items[j].id, j);
        addKeys(keysOf(m_items[j]), m_items[j].id);
    }
    // The queued positions are gathered again only when firstQueued() asks for them.
    m_queuedStale = true;
}

// Brings the map up to the end of the log. It must run before a look-up, or an identifier logged
// but not yet mapped would get a second entry.
void ItemList::indexLog() {
    for (; m_loggedThrough < m_log.size(); ++m_loggedThrough) {
        m_logged.emplace(m_log[m_loggedThrough].first, m_loggedThrough);
    }
}

void ItemList::record(const Uuid& id, Change change) {
    indexLog();
    // The size of the log is the index that the entry appended just below will get.
    auto [it, inserted] = m_logged.try_emplace(id, m_log.size());
    if (inserted) {
        m_log.emplace_back(id, change);
        m_loggedThrough = m_log.size();
        return;
    }
    relog(it, change);
}

// Folds a further change into the entry the item already has, so that readers get one net change:
// added then edited stays added, edited then removed becomes removed.
void ItemList::relog(std::unordered_map<Uuid, size_t>::iterator logged, Change change) {
    Change& was = m_log[logged->second].second;
    switch (change) {
        case Change::changed:
        case Change::dropped:
            break;  // added or removed already says more
        case Change::added:
            // Removed and back again: readers see it edited, maybe elsewhere.
            was = Change::changed;
            m_reordered = true;
            break;
        case Change::removed:
            if (was == Change::added) {
                was = Change::dropped;  // readers never saw it
                // With the identifier forgotten, adding it again appends a fresh entry: add,
                // remove, add reads as dropped and added, and readers see one addition.
                m_logged.erase(logged);
            } else {
                was = Change::removed;
            }
            break;
    }
}

void ItemList::reset(std::vector<DownloadItem> items) {
    reset(std::move(items), {});
}

// `texts` must follow the order of `items`. Only the number is checked; when it differs, they are
// ignored and every item is encoded anew.
void ItemList::reset(std::vector<DownloadItem> items, std::vector<ItemStore::EncodedItem> texts) {
    m_items = std::move(items);
    // Appending must not move the whole list soon: the loaded list comes
    // with room to grow, any other gets it here.
    if (m_items.capacity() < m_items.size() + m_items.size() / 4) {
        m_items.reserve(m_items.size() + m_items.size() / 2 + 64);
    }
    const bool read = texts.size() == m_items.size();
    m_encoded = read ? std::move(texts) : ItemStore::encodeEach(m_items);
    m_encoded.reserve(m_items.capacity());
    m_runs.clear();
    m_runStale.clear();
    if (read) {
        // The texts of a list as read are stretches of its file: cutting
        // them into runs walks them once, cheapest now while they are fresh
        // in memory, and then the first save only remakes what changed.
        const size_t runs = (m_items.size() + kRun - 1) / kRun;
        m_runs.resize(runs);
        m_runStale.assign(runs, 0);
        for (size_t run = 0; run < runs; ++run) {
            makeRun(run);
        }
    }
    rebuild();
    // Changes not yet taken are dropped with the old list; of the reset itself, the log tells only
    // that the order changed.
    m_log.clear();
    m_logged.clear();
    m_loggedThrough = 0;
    m_reordered = true;
}

void ItemList::insert(size_t position, DownloadItem item) {
    position = std::min(position, m_items.size());
    const bool atEnd = position == m_items.size();
    // Keys and identifier are taken now because the item is moved from below.
    const Keys keys = keysOf(item);
    const Uuid id = item.id;
    m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
    // An empty text stands for one still to be made; makeRun() fills it in.
    m_encoded.insert(m_encoded.begin() + static_cast<std::ptrdiff_t>(position),
                     ItemStore::EncodedItem());
    addKeys(keys, id);
    reindex(position, m_items.size());
    runsChanged(position, m_items.size());
    // An item put at the end shifts no other, so the queued positions stay right; anywhere else,
    // those behind it are off by one.
    if (atEnd && !m_queuedStale) {
        if (keys.queued) {
            m_queued.insert(position);
        }
    } else {
        m_queuedStale = true;
    }
    record(id, Change::added);
}

// `position` must be inside the list; unlike insert(), nothing brings it into range.
DownloadItem ItemList::erase(size_t position) {
    DownloadItem item = std::move(m_items[position]);
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(position));
    m_encoded.erase(m_encoded.begin() + static_cast<std::ptrdiff_t>(position));
    removeKeys(keysOf(item), item.id);
    // The entry may name an earlier item with the same identifier, and then it has to stay.
    if (auto it = m_index.find(item.id); it != m_index.end() && it->second == position) {
        m_index.erase(it);
    }
    reindex(position, m_items.size());
    // The list is one shorter by now; the one added back covers the place the last item had.
    runsChanged(position, m_items.size() + 1);
    if (position == m_items.size() && !m_queuedStale) {
        m_queued.erase(position);
    } else {
        m_queuedStale = true;
    }
    record(item.id, Change::removed);
    return item;
}

void ItemList::moveToFront(size_t position) {
    if (position == 0) {
        return;
    }
    const auto end = static_cast<std::ptrdiff_t>(position) + 1;
    // With position 2, A B C D becomes C A B D. The texts turn the same way, so none has to be
    // encoded again.
    std::rotate(m_items.begin(), m_items.begin() + end - 1, m_items.begin() + end);
    std::rotate(m_encoded.begin(), m_encoded.begin() + end - 1, m_encoded.begin() + end);
    reindex(0, position + 1);
    runsChanged(0, position + 1);
    m_queuedStale = true;
    m_reordered = true;
}

void ItemList::replace(size_t position, DownloadItem item) {
    edit(position, [&item](DownloadItem& into) { into = std::move(item); });
}

// `before` holds the keys from before the edit. The identifier must not have changed: the index is
// not updated here, and the old keys are removed under the item's present identifier.
void ItemList::afterEdit(size_t position, const Keys& before) {
    const DownloadItem& item = m_items[position];
    const Keys after = keysOf(item);
    if (after.url != before.url || after.name != before.name) {
        removeKeys(before, item.id);
        addKeys(after, item.id);
    }
    if (!m_queuedStale && before.queued != after.queued) {
        if (after.queued) {
            m_queued.insert(position);
        } else {
            m_queued.erase(position);
        }
    }
    // The text is only dropped here, so several edits between two saves cost one encoding.
    m_encoded[position] = {};
    runsChanged(position, position + 1);
    record(item.id, Change::changed);
}

std::vector<size_t> ItemList::positionsOf(const Url& url) const {
    std::vector<size_t> positions;
    auto [first, last] = m_byUrl.equal_range(std::hash<std::string>{}(url.string()));
    for (auto it = first; it != last; ++it) {
        // The hash only narrows the search; the links themselves are compared here.
        if (const auto position = indexOf(it->second); position && m_items[*position].url == url) {
            positions.push_back(*position);
        }
    }
    std::sort(positions.begin(), positions.end());
    // Items sharing an identifier all lead to the first one's position, which would otherwise be
    // listed more than once.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

template <class Matches>
bool ItemList::anyNamed(const fs::path& directory, const std::string& fileName,
                        Matches&& matches) const {
    auto [first, last] = m_byName.equal_range(nameHash(directory, fileName));
    for (auto it = first; it != last; ++it) {
        const DownloadItem* item = find(it->second);
        if (item != nullptr && item->fileName == fileName && item->directory == directory &&
            matches(*item)) {
            return true;
        }
    }
    return false;
}

bool ItemList::holdsName(const fs::path& directory, const std::string& fileName,
                         const std::optional<Uuid>& except) const {
    // The item named by `except` does not count as a holder, so its own name is no clash for it.
    return anyNamed(directory, fileName,
                    [&](const DownloadItem& item) { return !except || item.id != *except; });
}

bool ItemList::partialInUse(const fs::path& partial) const {
    // Copied, because filename() returns a temporary path.
    const std::string file = partial.filename().native();
    const std::optional<std::string_view> name = DownloadItem::nameOfPart(file);
    if (!name) {
        return false;
    }
    // A completed item does not count as using its partial file.
    return anyNamed(partial.parent_path(), std::string(*name), [](const DownloadItem& item) {
        return item.state != DownloadState::completed;
    });
}

// Refills the cached positions although const, so calls from two threads at once would need a lock
// around them.
std::vector<Uuid> ItemList::firstQueued(size_t count) const {
    if (m_queuedStale) {
        m_queued.clear();
        for (size_t j = 0; j < m_items.size(); ++j) {
            if (m_items[j].state == DownloadState::queued) {
                m_queued.insert(m_queued.end(), j);
            }
        }
        m_queuedStale = false;
    }
    std::vector<Uuid> ids;
    for (auto it = m_queued.begin(); it != m_queued.end() && ids.size() < count; ++it) {
        ids.push_back(m_items[*it].id);
    }
    return ids;
}

ItemChanges ItemList::takeChanges() {
    ItemChanges changes;
    changes.reordered = m_reordered;
    size_t counts[4] = {};
    // Counted first so that each list is allocated once, at its final size.
    for (const auto& [id, change] : m_log) {
        ++counts[static_cast<size_t>(change)];
    }
    changes.changed.reserve(counts[static_cast<size_t>(Change::changed)]);
    changes.added.reserve(counts[static_cast<size_t>(Change::added)]);
    changes.removed.reserve(counts[static_cast<size_t>(Change::removed)]);
    for (const auto& [id, change] : m_log) {
        switch (change) {
            case Change::changed:
                changes.changed.push_back(id);
                break;
            case Change::added:
                changes.added.push_back(id);
                break;
            case Change::removed:
                changes.removed.push_back(id);
                break;
            case Change::dropped:
                break;
        }
    }
    // A log a removal of many made large gives its memory back.
    if (m_log.capacity() > 4096) {
        m_log = {};
    } else {
        m_log.clear();
    }
    // The map holds indexes into the log, so both have to be emptied together.
    m_logged.clear();
    m_loggedThrough = 0;
    m_reordered = false;
    return changes;
}

// Marks each run that overlaps `from` up to but not including `to`. Were kRun 4, 5 to 9 would mark
// runs 1 and 2. Runs past the flags are skipped; encoded() adds them as stale.
void ItemList::runsChanged(size_t from, size_t to) {
    const size_t last = std::min((to + kRun - 1) / kRun, m_runStale.size());
    for (size_t run = from / kRun; run < last; ++run) {
        m_runStale[run] = 1;
    }
}

void ItemList::makeRun(size_t run) {
    const size_t from = run * kRun;
    const size_t to = std::min(m_items.size(), from + kRun);
    for (size_t j = from; j < to; ++j) {
        if (!m_encoded[j]) {
            m_encoded[j] = ItemStore::EncodedItem(ItemStore::encodeItem(m_items[j]));
        }
    }
    // Items not changed since the list was read lie side by side in its
    // file: each stretch of them goes to the writer as one text, so a save
    // copies a few texts rather than a thousand.
    auto texts = std::make_shared<std::vector<ItemStore::EncodedItem>>();
    // If items 0 to 2 adjoin and 3 was edited, the run gets one joined text for 0 to 2 and a
    // separate one for 3.
    for (size_t j = from; j < to;) {
        size_t last = j;
        while (last + 1 < to && m_encoded[last].joinsWith(m_encoded[last + 1])) {
            ++last;
        }
        texts->push_back(last == j ? m_encoded[j] : m_encoded[j].joinedThrough(m_encoded[last]));
        j = last + 1;
    }
    // A new vector replaces the old one, which is never altered, so runs handed out earlier keep
    // their texts.
    m_runs[run] = std::move(texts);
    m_runStale[run] = 0;
}

std::vector<ItemStore::EncodedRun> ItemList::encoded() {
    const size_t runs = (m_items.size() + kRun - 1) / kRun;
    // Sizing drops runs left over after removals; added ones start out stale and without texts.
    m_runs.resize(runs);
    m_runStale.resize(runs, 1);
    for (size_t run = 0; run < runs; ++run) {
        if (m_runStale[run] || !m_runs[run]) {
            makeRun(run);
        }
    }
    return m_runs;
}

bool ItemList::encodedCurrent() const {
    const size_t runs = (m_items.size() + kRun - 1) / kRun;
    // The sizes matter as well as the flags: were kRun 4, a fifth item would need a second run
    // that has no flag yet.
    return m_runs.size() == runs && m_runStale.size() == runs &&
           std::ranges::none_of(m_runStale, [](char stale) { return stale != 0; }) &&
           std::ranges::all_of(m_runs,
                               [](const ItemStore::EncodedRun& run) { return run != nullptr; });
}

}  // namespace kesto
