#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kesto {

// The heights of a list's rows, each either measured from its texts or
// estimated, with the position of any row and the row at any position in
// logarithmic time: a list of 100,000 rows of different heights lays out
// only the rows it shows. The rows are kept bottom first, so that a row
// coming in on top (where new downloads go) or leaving from there extends
// or shortens the index of partial sums in logarithmic time. Rows inserted
// or removed elsewhere leave the index to be built again when a position
// is next asked for, so a batch of them builds it once, not once a row.
class RowHeights {
  public:
    // Replaces every row; `heights[i]` is row i's estimated height.
    void assign(const std::vector<int>& heights);
    void insert(int row, int height);
    void remove(int row);
    // Sets a row's height; `measured` tells whether it came from the row's
    // texts (kept until the row changes) or is an estimate.
    void set(int row, int height, bool measured);
    void forget(int row);

    int count() const { return static_cast<int>(m_heights.size()); }
    int height(int row) const;
    bool measured(int row) const;
    // The distance from the list's top to the row's top.
    int64_t top(int row) const;
    int64_t total() const { return top(count()); }
    // The row covering `y`, or -1 above the first and past the last row.
    int rowAt(int64_t y) const;
    // How often the index of partial sums was built, each time a pass over
    // every row: what a batch of insertions costs.
    int64_t rebuilds() const { return m_rebuilds; }

  private:
    // Where a row's height is kept: the last row in the first slot.
    size_t slot(int row) const;
    // Builds the index again if rows came or went since it was last built.
    void index() const;
    // The sum of the heights in the first `slots` slots; the index is built.
    int64_t prefix(size_t slots) const;

    // Bottom row first.
    std::vector<int> m_heights;
    std::vector<char> m_measured;
    // Sums of height ranges: the index of partial sums over the rows, valid
    // only while m_stale is false.
    mutable std::vector<int64_t> m_tree;
    mutable bool m_stale = true;
    mutable int64_t m_rebuilds = 0;
};

}  // namespace kesto
