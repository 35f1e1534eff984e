#pragma once

#include <QObject>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/model/sidebar_item.h"
#include "core/engine/item_list.h"
#include "core/model/download_item.h"
#include "core/support/uuid.h"

namespace kesto {

// The items the main window lists: the sidebar's filter, then the search
// (file name, else link; case-insensitive), newest first, stable; with the
// counts of the whole list by state and category. It reads the download
// list and keeps no copy of an item; the list's change hints, handed to
// follow(), update only the rows and counts that changed. No widget in
// here: a test builds one over a bare ItemList.
//
// Main thread only, like the list it reads. Observed fields notify through
// their signal only when a new value differs.
class VisibleList : public QObject {
    Q_OBJECT

  public:
    // Counts of the whole list by state and category, kept up to date from
    // the change hints (not recounted per read).
    struct Counts {
        std::array<int, 7> byState{};     // indexed by DownloadState
        std::array<int, 7> byCategory{};  // indexed by FileCategory
        int total = 0;
        int of(DownloadState state) const { return byState[static_cast<size_t>(state)]; }
        int of(FileCategory category) const { return byCategory[static_cast<size_t>(category)]; }
        // Entries of the sidebar.
        int of(const SidebarItem& entry) const;
        bool operator==(const Counts&) const = default;
    };

    // `items` outlives the list.
    explicit VisibleList(const ItemList& items, QObject* parent = nullptr);

    const SidebarItem& sidebar() const { return m_sidebar; }
    void setSidebar(SidebarItem value);
    const std::string& search() const { return m_search; }
    void setSearch(std::string value);

    // Not while rows are being removed (between the removal signals): the
    // rows still listed are then read through at() and size().
    const std::vector<Uuid>& ids() const { return m_visible; }
    int size() const { return static_cast<int>(m_visible.size() - m_gap); }
    // The item shown at a row; null out of range, or while rows of items
    // already gone from the list are being removed.
    const DownloadItem* at(int row) const;
    // The identifier of the item shown at a row; null out of range.
    const Uuid* id(int row) const;
    std::optional<int> row(const Uuid& id) const;
    // A copy of the visible items (tests and small callers).
    std::vector<DownloadItem> items() const;
    const Counts& counts() const { return m_counts; }
    // The items probing or downloading, kept with the counts: what shows
    // running downloads reads these few instead of walking the whole list.
    const std::set<Uuid>& activeIds() const { return m_active; }

    // Brings rows and counts in step with what changed in the list since
    // the last call.
    void follow(const ItemChanges& changes);

  Q_SIGNALS:
    void sidebarChanged();
    void searchChanged();
    // The counts changed (only when states or categories do).
    void countsChanged();

    // The rows, in the order a list model needs them.
    void visibleAboutToReset();
    void visibleReset();
    void visibleAboutToInsert(int row);
    void visibleInserted(int row);
    // Rows first to last go. Many rows leaving at once come as one pair per
    // run of neighbouring rows, top run first, each numbered as the list
    // stands when it is sent.
    void visibleAboutToRemove(int first, int last);
    void visibleRemoved(int first, int last);
    // Rows whose item changed in place, ascending.
    void visibleRowsChanged(const std::vector<int>& rows);

  private:
    // Case-folded name and link for the search, for text beyond ASCII;
    // filled on first need.
    struct Folded {
        std::optional<std::string> name;
        std::optional<std::string> link;
    };
    // One per listed item: kept small, since a long list makes them all at
    // once on fresh memory; the folded texts only when a search needs them.
    struct Entry {
        DownloadState state = DownloadState::queued;
        FileCategory category;
        bool visible = false;
        std::unique_ptr<Folded> folded;
    };

    void rebuildAll();
    void rebuildVisible();
    bool passes(const DownloadItem& item, Entry& entry) const;
    bool before(const Uuid& a, const Uuid& b) const;
    void insertVisible(const Uuid& id);
    // Takes these items' rows out, run by run, in one pass over the rows
    // below the first of them. Their entries are gone or no longer visible.
    void removeVisible(const std::vector<Uuid>& ids);
    const Uuid& idAt(size_t row) const { return m_visible[row < m_gapAt ? row : row + m_gap]; }
    void countEntry(const Uuid& id, const Entry& entry, int by);
    void indexRows() const;

    const ItemList& m_items;
    SidebarItem m_sidebar = SidebarItem::all();
    std::string m_search;
    std::string m_foldedSearch;
    std::unordered_map<Uuid, Entry> m_entries;
    std::vector<Uuid> m_visible;
    // While rows are removed, m_visible holds the rows kept so far, then a
    // gap of m_gap entries at m_gapAt, then the rows not yet reached: what is
    // listed stays readable through every signal without moving the rows
    // below once per run.
    size_t m_gapAt = 0;
    size_t m_gap = 0;
    // Each visible item's distance from the last row, built when first
    // asked for after a new filter, search or order and then kept in step
    // with every insertion and removal: new items come in on top, where an
    // insertion moves no other entry, so a batch of links does not rebuild
    // the index once per link.
    mutable std::unordered_map<Uuid, size_t> m_fromLast;
    mutable bool m_rowsStale = true;
    Counts m_counts;
    std::set<Uuid> m_active;
};

// Case-folds text for the list's search (UTF-8 in, UTF-8 out).
std::string foldForSearch(std::string_view text);
// Whether `text` holds `folded` (already folded) once folded itself. Text
// that needs more than lowering is folded once into `foldedText`.
bool containsFolded(std::string_view text, std::string_view folded,
                    std::optional<std::string>& foldedText);

}  // namespace kesto
