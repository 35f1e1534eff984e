#include "app/model/visible_list.h"

#include <QString>
#include <algorithm>

#include "core/support/ascii.h"

namespace kesto {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string foldForSearch(std::string_view text) {
    // Most names and links are plain ASCII, where folding is lowering.
    if (isAscii(text)) {
        return ascii::lowered(text);
    }
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .toCaseFolded()
        .toStdString();
}

bool containsFolded(std::string_view text, std::string_view folded,
                    std::optional<std::string>& foldedText) {
    // Plain ASCII is lowered into one reused buffer: keeping a folded copy
    // of every name and link would make the first keystroke of a search
    // allocate for the whole list.
    if (!foldedText && isAscii(text)) {
        static thread_local std::string lowered;
        lowered.resize(text.size());
        std::ranges::transform(text, lowered.begin(), ascii::lower);
        return lowered.find(folded) != std::string::npos;
    }
    if (!foldedText) {
        foldedText = foldForSearch(text);
    }
    return foldedText->find(folded) != std::string::npos;
}

int VisibleList::Counts::of(const SidebarItem& entry) const {
    switch (entry.kind()) {
        case SidebarItem::Kind::all:
            return total;
        case SidebarItem::Kind::active:
            return of(DownloadState::probing) + of(DownloadState::downloading) +
                   of(DownloadState::queued) + of(DownloadState::paused);
        case SidebarItem::Kind::done:
            return of(DownloadState::completed);
        case SidebarItem::Kind::problems:
            return of(DownloadState::failed) + of(DownloadState::needsNewLink);
        case SidebarItem::Kind::category:
            return of(entry.category());
    }
    return 0;
}

VisibleList::VisibleList(const ItemList& items, QObject* parent) : QObject(parent), m_items(items) {
    rebuildAll();
}

void VisibleList::setSidebar(SidebarItem value) {
    if (m_sidebar == value) {
        return;
    }
    m_sidebar = value;
    rebuildVisible();
    Q_EMIT sidebarChanged();
}

void VisibleList::setSearch(std::string value) {
    if (m_search == value) {
        return;
    }
    m_search = std::move(value);
    m_foldedSearch = foldForSearch(m_search);
    rebuildVisible();
    Q_EMIT searchChanged();
}

const DownloadItem* VisibleList::at(int row) const {
    if (row < 0 || row >= size()) {
        return nullptr;
    }
    return m_items.find(idAt(static_cast<size_t>(row)));
}

const Uuid* VisibleList::id(int row) const {
    if (row < 0 || row >= size()) {
        return nullptr;
    }
    return &idAt(static_cast<size_t>(row));
}

std::optional<int> VisibleList::row(const Uuid& id) const {
    if (m_gap != 0) {
        // Asked between the signals of a removal, while the index is about
        // to be mended: only such a caller pays for the walk.
        for (int row = 0; row < size(); ++row) {
            if (idAt(static_cast<size_t>(row)) == id) {
                return row;
            }
        }
        return std::nullopt;
    }
    if (m_rowsStale) {
        indexRows();
    }
    const auto found = m_fromLast.find(id);
    if (found == m_fromLast.end()) {
        return std::nullopt;
    }
    return static_cast<int>(m_visible.size() - 1 - found->second);
}

std::vector<DownloadItem> VisibleList::items() const {
    std::vector<DownloadItem> out;
    out.reserve(m_visible.size());
    for (const Uuid& id : m_visible) {
        if (const DownloadItem* found = m_items.find(id)) {
            out.push_back(*found);
        }
    }
    return out;
}

void VisibleList::indexRows() const {
    m_fromLast.clear();
    m_fromLast.reserve(m_visible.size());
    for (size_t i = 0; i < m_visible.size(); ++i) {
        m_fromLast.emplace(m_visible[i], m_visible.size() - 1 - i);
    }
    m_rowsStale = false;
}

bool VisibleList::passes(const DownloadItem& item, Entry& entry) const {
    if (!m_sidebar.matches(entry.state, entry.category)) {
        return false;
    }
    if (m_search.empty()) {
        return true;
    }
    auto holds = [&](std::string_view text, std::optional<std::string> Folded::*slot) {
        if (!entry.folded && isAscii(text)) {
            std::optional<std::string> none;  // ASCII is lowered, never kept
            return containsFolded(text, m_foldedSearch, none);
        }
        if (!entry.folded) {
            entry.folded = std::make_unique<Folded>();
        }
        return containsFolded(text, m_foldedSearch, (*entry.folded).*slot);
    };
    return holds(item.fileName, &Folded::name) || holds(item.url.string(), &Folded::link);
}

// Newest first; equal dates keep the list's order.
bool VisibleList::before(const Uuid& a, const Uuid& b) const {
    const DownloadItem* x = m_items.find(a);
    const DownloadItem* y = m_items.find(b);
    if (!x || !y) {
        return x != nullptr;
    }
    if (x->createdAt != y->createdAt) {
        return y->createdAt < x->createdAt;
    }
    return m_items.indexOf(a) < m_items.indexOf(b);
}

void VisibleList::countEntry(const Uuid& id, const Entry& entry, int by) {
    if (entry.state.isActive()) {
        if (by > 0) {
            m_active.insert(id);
        } else {
            m_active.erase(id);
        }
    }
    m_counts.byState[static_cast<size_t>(entry.state)] += by;
    m_counts.byCategory[static_cast<size_t>(static_cast<FileCategory::Value>(entry.category))] +=
        by;
    m_counts.total += by;
}

void VisibleList::rebuildAll() {
    m_entries.clear();
    m_entries.reserve(m_items.items().size());
    const Counts old = m_counts;
    m_counts = Counts{};
    m_active.clear();
    for (const DownloadItem& item : m_items.items()) {
        Entry entry;
        entry.state = item.state;
        entry.category = item.category;
        countEntry(item.id, entry, 1);
        m_entries.emplace(item.id, std::move(entry));
    }
    rebuildVisible();
    if (!(old == m_counts)) {
        Q_EMIT countsChanged();
    }
}

void VisibleList::rebuildVisible() {
    Q_EMIT visibleAboutToReset();
    const auto& items = m_items.items();
    // Keeps the list order with each item's date beside it, so the sort reads
    // no item twice.
    std::vector<std::pair<Date, Uuid>> kept;
    kept.reserve(items.size());
    for (const DownloadItem& item : items) {
        auto found = m_entries.find(item.id);
        if (found == m_entries.end()) {
            continue;
        }
        Entry& entry = found->second;
        entry.visible = passes(item, entry);
        if (entry.visible) {
            kept.emplace_back(item.createdAt, item.id);
        }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return b.first < a.first; });
    m_visible.clear();
    m_visible.reserve(kept.size());
    for (auto& [date, id] : kept) {
        m_visible.push_back(id);
    }
    m_rowsStale = true;
    Q_EMIT visibleReset();
}

void VisibleList::insertVisible(const Uuid& id) {
    // New downloads come in on top: most insertions need no search.
    auto at = m_visible.begin();
    if (!m_visible.empty() && !before(id, m_visible.front())) {
        at = std::upper_bound(m_visible.begin() + 1, m_visible.end(), id,
                              [this](const Uuid& a, const Uuid& b) { return before(a, b); });
    }
    const auto row = static_cast<size_t>(at - m_visible.begin());
    Q_EMIT visibleAboutToInsert(static_cast<int>(row));
    if (!m_rowsStale) {
        // The rows above move one further from the last.
        for (size_t above = 0; above < row; ++above) {
            ++m_fromLast[m_visible[above]];
        }
        m_fromLast[id] = m_visible.size() - row;
    }
    m_visible.insert(m_visible.begin() + static_cast<std::ptrdiff_t>(row), id);
    Q_EMIT visibleInserted(static_cast<int>(row));
}

void VisibleList::removeVisible(const std::vector<Uuid>& ids) {
    if (ids.empty()) {
        return;
    }
    std::vector<size_t> rows;
    rows.reserve(ids.size());
    // Without a row index the rows are found in one pass by their entries
    // (gone, or no longer shown): building the index to look each one up,
    // and taking it apart again, costs a node of a map per row. An index
    // already built is cheaper to mend than to build again.
    const bool unindexed = m_rowsStale;
    if (unindexed) {
        for (size_t at = 0; at < m_visible.size(); ++at) {
            const auto found = m_entries.find(m_visible[at]);
            if (found == m_entries.end() || !found->second.visible) {
                rows.push_back(at);
            }
        }
    } else {
        for (const Uuid& id : ids) {
            if (const auto found = row(id)) {
                rows.push_back(static_cast<size_t>(*found));
            }
        }
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    }
    if (rows.empty()) {
        return;
    }
    // The kept rows move up once each, run by run from the top, so the cost
    // is the rows below the first removed, whatever the number of runs.
    size_t write = rows.front();
    size_t read = write;
    size_t lastRun = write;
    for (size_t i = 0; i < rows.size();) {
        size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) {
            ++j;
        }
        const size_t from = rows[i];
        const size_t to = rows[j];
        std::move(m_visible.begin() + static_cast<std::ptrdiff_t>(read),
                  m_visible.begin() + static_cast<std::ptrdiff_t>(from),
                  m_visible.begin() + static_cast<std::ptrdiff_t>(write));
        write += from - read;
        read = from;
        m_gapAt = write;
        m_gap = read - write;
        const auto first = static_cast<int>(write);
        const auto last = static_cast<int>(write + (to - from));
        Q_EMIT visibleAboutToRemove(first, last);
        read = to + 1;
        m_gap = read - write;
        Q_EMIT visibleRemoved(first, last);
        lastRun = write;
        i = j + 1;
    }
    std::move(m_visible.begin() + static_cast<std::ptrdiff_t>(read), m_visible.end(),
              m_visible.begin() + static_cast<std::ptrdiff_t>(write));
    m_visible.resize(m_visible.size() - (read - write));
    m_gapAt = 0;
    m_gap = 0;
    if (!unindexed) {
        // Rows below the last run are as far from the last as before; those
        // above it are set once.
        for (const Uuid& id : ids) {
            m_fromLast.erase(id);
        }
        for (size_t above = 0; above < lastRun; ++above) {
            m_fromLast[m_visible[above]] = m_visible.size() - 1 - above;
        }
    }
}

void VisibleList::follow(const ItemChanges& changes) {
    if (changes.reordered) {
        rebuildAll();
        return;
    }
    const Counts old = m_counts;
    // Rows leave together, then rows come in: a clear of many finished
    // items, or a change that takes many out of the filter, moves the rows
    // and mends the index once.
    std::vector<Uuid> leaving;
    for (const Uuid& id : changes.removed) {
        auto found = m_entries.find(id);
        if (found == m_entries.end()) {
            continue;
        }
        countEntry(id, found->second, -1);
        if (found->second.visible) {
            leaving.push_back(id);
        }
        m_entries.erase(found);
    }
    std::vector<Uuid> entering;
    std::vector<Uuid> inPlace;
    auto admit = [&](const Uuid& id) {
        const DownloadItem* item = m_items.find(id);
        if (!item) {
            return;
        }
        auto [found, fresh] = m_entries.try_emplace(id);
        Entry& entry = found->second;
        const bool wasVisible = !fresh && entry.visible;
        if (!fresh) {
            countEntry(id, entry, -1);
        }
        entry.state = item->state;
        entry.category = item->category;
        // The name or link may have changed with the rest.
        entry.folded.reset();
        countEntry(id, entry, 1);
        entry.visible = passes(*item, entry);
        if (entry.visible && !wasVisible) {
            entering.push_back(id);
        } else if (!entry.visible && wasVisible) {
            leaving.push_back(id);
        } else if (entry.visible) {
            inPlace.push_back(id);
        }
    };
    for (const Uuid& id : changes.added) {
        admit(id);
    }
    for (const Uuid& id : changes.changed) {
        admit(id);
    }
    removeVisible(leaving);
    for (const Uuid& id : entering) {
        insertVisible(id);
    }
    if (!inPlace.empty()) {
        std::vector<int> changedRows;
        changedRows.reserve(inPlace.size());
        for (const Uuid& id : inPlace) {
            if (const auto found = row(id)) {
                changedRows.push_back(*found);
            }
        }
        std::sort(changedRows.begin(), changedRows.end());
        changedRows.erase(std::unique(changedRows.begin(), changedRows.end()), changedRows.end());
        if (!changedRows.empty()) {
            Q_EMIT visibleRowsChanged(changedRows);
        }
    }
    if (!(old == m_counts)) {
        Q_EMIT countsChanged();
    }
}

}  // namespace kesto
