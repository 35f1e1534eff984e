#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/support/background_work.h"

namespace kesto {

// Bytes in one block that grows by moving, as a string does, but past a few
// megabytes lies on huge pages where the system offers them. Fresh memory is
// handed out page by page on first touch: a list of a hundred megabytes read
// into small pages spends more time in page faults than in reading.
class LargeBuffer {
  public:
    LargeBuffer() = default;

    const char* data() const { return m_data.get(); }
    size_t size() const { return m_size; }
    std::string_view view() const { return {m_data.get(), m_size}; }
    bool empty() const { return m_size == 0; }

    // Keeps the bytes. A large block's fresh pages are first touched by the
    // threads of `spread` side by side (none: by this thread alone).
    void reserve(size_t capacity, const BackgroundWork::Spread& spread = {});
    void append(const char* bytes, size_t count);

    // Asks for huge pages under the whole 2 MiB blocks of [begin, begin +
    // bytes), memory this process owns and has not touched yet (a large
    // vector's reserved room, say). Nothing happens where the system does not
    // offer them.
    static void preferHugePages(void* begin, size_t bytes);
    // Writes a byte on each page of [begin, begin + bytes), room that holds
    // no object yet, so that the calling thread takes the page faults
    // (several threads touching their own parts fault side by side).
    static void touchPages(void* begin, size_t bytes);

  private:
    struct Free {
        void operator()(char* block) const { std::free(block); }
    };
    std::unique_ptr<char, Free> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

}  // namespace kesto
