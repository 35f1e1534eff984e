#pragma once

#include <cstddef>

namespace kesto::test {

// Counts the heap allocations (operator new) this thread makes while it
// lives. Linking it replaces the global operator new of the test program,
// except under a sanitizer, whose own allocator that would hide: there
// counts() is false and the count stays 0.
class AllocationCount {
  public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    size_t allocations() const;
    static bool counts();
};

}  // namespace kesto::test
