#include "app/window/row_heights.h"

#include <bit>

namespace kesto {

void RowHeights::assign(const std::vector<int>& heights) {
    m_gone.clear();
    m_goneCount = 0;
    m_heights = heights;
    m_measured.assign(heights.size(), 0);
    m_stale = true;
}

void RowHeights::insert(int row, int height) {
    settle();
    m_heights.insert(m_heights.begin() + row, height);
    m_measured.insert(m_measured.begin() + row, 0);
    m_stale = true;
}

void RowHeights::remove(int first, int last) {
    if (!m_gone.empty()) {
        // Where the last run stood, numbered as the rows stand now: a run
        // above it cannot wait with the others.
        const auto& [from, to] = m_gone.back();
        const size_t at = from - (m_goneCount - (to - from + 1));
        if (static_cast<size_t>(first) < at) {
            settle();
        }
    }
    const size_t from = static_cast<size_t>(first) + m_goneCount;
    const size_t to = static_cast<size_t>(last) + m_goneCount;
    if (!m_gone.empty() && m_gone.back().second + 1 == from) {
        m_gone.back().second = to;
    } else {
        m_gone.emplace_back(from, to);
    }
    m_goneCount += to - from + 1;
    m_stale = true;
}

void RowHeights::settle() const {
    if (m_gone.empty()) {
        return;
    }
    size_t write = m_gone.front().first;
    for (size_t run = 0; run < m_gone.size(); ++run) {
        const size_t keptFrom = m_gone[run].second + 1;
        const size_t keptTo = run + 1 < m_gone.size() ? m_gone[run + 1].first : m_heights.size();
        for (size_t read = keptFrom; read < keptTo; ++read, ++write) {
            m_heights[write] = m_heights[read];
            m_measured[write] = m_measured[read];
        }
    }
    m_heights.resize(write);
    m_measured.resize(write);
    m_gone.clear();
    m_goneCount = 0;
    m_stale = true;
}

void RowHeights::index() const {
    settle();
    if (!m_stale) {
        return;
    }
    m_stale = false;
    ++m_rebuilds;
    const size_t n = m_heights.size();
    m_tree.assign(n + 1, 0);
    for (size_t i = 1; i <= n; ++i) {
        m_tree[i] += m_heights[i - 1];
        const size_t parent = i + (i & (~i + 1));
        if (parent <= n) {
            m_tree[parent] += m_tree[i];
        }
    }
}

void RowHeights::set(int row, int height, bool measured) {
    settle();
    const auto at = static_cast<size_t>(row);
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
    for (size_t i = at + 1; i < m_tree.size(); i += i & (~i + 1)) {
        m_tree[i] += delta;
    }
}

int64_t RowHeights::top(int row) const {
    index();
    int64_t sum = 0;
    for (auto i = static_cast<size_t>(row); i > 0; i -= i & (~i + 1)) {
        sum += m_tree[i];
    }
    return sum;
}

int RowHeights::rowAt(int64_t y) const {
    index();
    if (y < 0 || m_heights.empty()) {
        return -1;
    }
    // Walk down the tree: the most rows whose heights sum to at most y.
    size_t at = 0;
    int64_t left = y;
    for (size_t step = std::bit_floor(m_heights.size()); step > 0; step /= 2) {
        const size_t next = at + step;
        if (next < m_tree.size() && m_tree[next] <= left) {
            at = next;
            left -= m_tree[next];
        }
    }
    return at < m_heights.size() ? static_cast<int>(at) : -1;
}

}  // namespace kesto
