#include "app/window/row_heights.h"

#include <bit>

namespace kesto {

namespace {

size_t lowest(size_t i) {
    return i & (~i + 1);
}

}  // namespace

size_t RowHeights::slot(int row) const {
    return m_heights.size() - 1 - static_cast<size_t>(row);
}

void RowHeights::assign(const std::vector<int>& heights) {
    m_heights.assign(heights.rbegin(), heights.rend());
    m_measured.assign(heights.size(), 0);
    m_stale = true;
}

void RowHeights::insert(int row, int height) {
    if (row == 0) {
        // On top, the last slot: the index grows by one entry, made from
        // sums it already holds.
        m_heights.push_back(height);
        m_measured.push_back(0);
        if (!m_stale) {
            const size_t i = m_heights.size();
            m_tree.push_back(height + prefix(i - 1) - prefix(i - lowest(i)));
        }
        return;
    }
    const auto at = static_cast<std::ptrdiff_t>(m_heights.size()) - row;
    m_heights.insert(m_heights.begin() + at, height);
    m_measured.insert(m_measured.begin() + at, 0);
    m_stale = true;
}

void RowHeights::remove(int row) {
    const auto at = static_cast<std::ptrdiff_t>(slot(row));
    m_heights.erase(m_heights.begin() + at);
    m_measured.erase(m_measured.begin() + at);
    if (row == 0 && !m_stale) {
        // The last entry of the index covers the last slot alone among those
        // left: the others stay right.
        m_tree.pop_back();
        return;
    }
    m_stale = true;
}

void RowHeights::forget(int row) {
    m_measured[slot(row)] = 0;
}

int RowHeights::height(int row) const {
    return m_heights[slot(row)];
}

bool RowHeights::measured(int row) const {
    return m_measured[slot(row)] != 0;
}

void RowHeights::index() const {
    if (!m_stale) {
        return;
    }
    m_stale = false;
    ++m_rebuilds;
    const size_t n = m_heights.size();
    m_tree.assign(n + 1, 0);
    for (size_t i = 1; i <= n; ++i) {
        m_tree[i] += m_heights[i - 1];
        const size_t parent = i + lowest(i);
        if (parent <= n) {
            m_tree[parent] += m_tree[i];
        }
    }
}

int64_t RowHeights::prefix(size_t slots) const {
    int64_t sum = 0;
    for (size_t i = slots; i > 0; i -= lowest(i)) {
        sum += m_tree[i];
    }
    return sum;
}

void RowHeights::set(int row, int height, bool measured) {
    const size_t at = slot(row);
    m_measured[at] = measured ? 1 : 0;
    const int64_t delta = height - m_heights[at];
    if (delta == 0) {
        return;
    }
    m_heights[at] = height;
    if (m_stale) {
        // The index is built from the heights when next asked for.
        return;
    }
    for (size_t i = at + 1; i < m_tree.size(); i += lowest(i)) {
        m_tree[i] += delta;
    }
}

int64_t RowHeights::top(int row) const {
    index();
    // Everything below the row's top: its own slot and those of the rows
    // under it.
    const size_t n = m_heights.size();
    return prefix(n) - prefix(n - static_cast<size_t>(row));
}

int RowHeights::rowAt(int64_t y) const {
    if (y < 0 || m_heights.empty()) {
        return -1;
    }
    index();
    // Counted from the bottom, the row covering y is the slot after the
    // most slots whose heights sum to less than the distance up to y.
    const int64_t fromBottom = prefix(m_heights.size()) - y;
    if (fromBottom <= 0) {
        return -1;
    }
    size_t at = 0;
    int64_t left = fromBottom - 1;
    for (size_t step = std::bit_floor(m_heights.size()); step > 0; step /= 2) {
        const size_t next = at + step;
        if (next < m_tree.size() && m_tree[next] <= left) {
            at = next;
            left -= m_tree[next];
        }
    }
    return static_cast<int>(m_heights.size() - 1 - at);
}

}  // namespace kesto
