#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kesto {

// The heights of a list's rows, each either measured from its texts or
// estimated, with the position of any row and the row at any position in
// logarithmic time: a list of 100,000 rows of different heights lays out
// only the rows it shows. Rows inserted or removed leave the index of
// partial sums to be built again when a position is next asked for, so a
// batch of rows coming in one by one builds it once, not once a row. Runs of
// rows removed one after another from the top down, as a list model
// announces a large removal, are taken out together when a row is next
// read: one pass, however many runs.
class RowHeights {
  public:
    // Replaces every row; `heights[i]` is row i's estimated height.
    void assign(const std::vector<int>& heights);
    void insert(int row, int height);
    void remove(int row) { remove(row, row); }
    // Rows first to last, numbered as the rows stand now.
    void remove(int first, int last);
    // Sets a row's height; `measured` tells whether it came from the row's
    // texts (kept until the row changes) or is an estimate.
    void set(int row, int height, bool measured);
    void forget(int row) {
        settle();
        m_measured[static_cast<size_t>(row)] = 0;
    }

    int count() const { return static_cast<int>(m_heights.size() - m_goneCount); }
    int height(int row) const {
        settle();
        return m_heights[static_cast<size_t>(row)];
    }
    bool measured(int row) const {
        settle();
        return m_measured[static_cast<size_t>(row)] != 0;
    }
    // The distance from the list's top to the row's top.
    int64_t top(int row) const;
    int64_t total() const { return top(count()); }
    // The row covering `y`, or -1 above the first and past the last row.
    int rowAt(int64_t y) const;
    // How often the index of partial sums was built, each time a pass over
    // every row: what a batch of insertions costs.
    int64_t rebuilds() const { return m_rebuilds; }

  private:
    // Builds the index again if rows came or went since it was last built.
    void index() const;
    // Takes out the runs of rows removed since the last read.
    void settle() const;

    mutable std::vector<int> m_heights;
    mutable std::vector<char> m_measured;
    // Runs removed but still in the vectors, as ranges of their positions
    // there, top first, and the number of rows they hold.
    mutable std::vector<std::pair<size_t, size_t>> m_gone;
    mutable size_t m_goneCount = 0;
    // Sums of height ranges: the index of partial sums over the rows, valid
    // only while m_stale is false.
    mutable std::vector<int64_t> m_tree;
    mutable bool m_stale = false;
    mutable int64_t m_rebuilds = 0;
};

}  // namespace kesto
