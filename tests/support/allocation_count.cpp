#include "support/allocation_count.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int counting = 0;
thread_local size_t counted = 0;

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Kept out of line in this file alone: what the program allocates otherwise
// is untouched but for one thread-local test.
void* operator new(std::size_t size) {
    if (counting > 0) {
        ++counted;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#endif

namespace kesto::test {

AllocationCount::AllocationCount() {
    if (counting++ == 0) {
        counted = 0;
    }
}

AllocationCount::~AllocationCount() {
    --counting;
}

size_t AllocationCount::allocations() const {
    return counted;
}

bool AllocationCount::counts() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

}  // namespace kesto::test
