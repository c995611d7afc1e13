#pragma once

// Counts every allocation of a test binary, for tests that show a hot path
// allocates nothing. Include in exactly one source file of an isolated test
// binary and put ZENT_DEFINE_COUNTING_ALLOCATOR() at namespace scope there:
// it replaces the global operator new for the whole binary.

#include <atomic>
#include <cstdlib>
#include <new>

namespace zent {
namespace testing {
inline std::atomic<long>& allocationCount() {
  static std::atomic<long> count{0};
  return count;
}
}  // namespace testing
}  // namespace zent

#define ZENT_DEFINE_COUNTING_ALLOCATOR()                                                 \
  void* operator new(std::size_t size) {                                                 \
    ::zent::testing::allocationCount().fetch_add(1, std::memory_order_relaxed);          \
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;                           \
    throw std::bad_alloc();                                                              \
  }                                                                                      \
  void operator delete(void* p) noexcept { std::free(p); }                               \
  void operator delete(void* p, std::size_t) noexcept { std::free(p); }
