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
// Blocks from this size on are first touched by a few threads at once...
constexpr size_t kTouchTogetherFrom = size_t(1) << 20;
// ...in at most this many shares.
constexpr size_t kTouchThreads = 4;

// The first write to fresh memory costs a fault per page, and on huge pages
// the clearing of two megabytes, far more than the write itself: a block that
// is about to be filled is touched by a few threads side by side, each given
// whole runs of `run` bytes (on huge pages, one page: no two threads fault on
// the same one).
void touchSideBySide(char* block, size_t bytes, size_t run, const BackgroundWork::Spread& spread) {
    const size_t runs = (bytes + run - 1) / run;
    const size_t threads = std::min(kTouchThreads, runs);
    if (bytes < kTouchTogetherFrom || threads <= 1 || !spread) {
        LargeBuffer::touchPages(block, bytes);
        return;
    }
    const size_t share = (runs + threads - 1) / threads * run;
    spread((bytes + share - 1) / share, [=](size_t piece) {
        const size_t from = piece * share;
        LargeBuffer::touchPages(block + from, std::min(share, bytes - from));
    });
}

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

void LargeBuffer::touchPages(void* begin, size_t bytes) {
    constexpr size_t kPage = 4096;
    auto* first = static_cast<volatile unsigned char*>(begin);
    for (size_t at = 0; at < bytes; at += kPage) {
        first[at] = 0;
    }
    if (bytes > 0) {
        first[bytes - 1] = 0;
    }
}

void LargeBuffer::reserve(size_t capacity, const BackgroundWork::Spread& spread) {
    if (capacity <= m_capacity) {
        return;
    }
    char* block = nullptr;
    if (capacity >= kHugeFrom) {
        capacity = (capacity + kHugePage - 1) & ~(kHugePage - 1);
        block = static_cast<char*>(std::aligned_alloc(kHugePage, capacity));
        if (block != nullptr) {
            preferHugePages(block, capacity);
            touchSideBySide(block, capacity, kHugePage, spread);
        }
    } else {
        block = static_cast<char*>(std::malloc(capacity));
        if (block != nullptr) {
            touchSideBySide(block, capacity, 64 << 10, spread);
        }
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
