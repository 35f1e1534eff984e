#include "core/support/large_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace kesto {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
// Smaller blocks come from the ordinary heap: huge pages would waste most of
// what they map.
constexpr size_t kHugeFrom = 2 * kHugePage;

}  // namespace

void LargeBuffer::preferHugePages(void* begin, size_t bytes) {
    const auto start = reinterpret_cast<uintptr_t>(begin);
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (end > first) {
        // Only advice: without huge pages the block works as it is.
        (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
}

void LargeBuffer::reserve(size_t capacity) {
    if (capacity <= m_capacity) {
        return;
    }
    char* block = nullptr;
    if (capacity >= kHugeFrom) {
        capacity = (capacity + kHugePage - 1) & ~(kHugePage - 1);
        block = static_cast<char*>(std::aligned_alloc(kHugePage, capacity));
        if (block != nullptr) {
            preferHugePages(block, capacity);
        }
    } else {
        block = static_cast<char*>(std::malloc(capacity));
    }
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    if (m_size > 0) {
        std::memcpy(block, m_data.get(), m_size);
    }
    m_data.reset(block);
    m_capacity = capacity;
}

void LargeBuffer::append(const char* bytes, size_t count) {
    if (count == 0) {
        return;
    }
    if (m_size + count > m_capacity) {
        reserve(std::max(m_size + count, m_capacity + m_capacity / 2));
    }
    std::memcpy(m_data.get() + m_size, bytes, count);
    m_size += count;
}

}  // namespace kesto
