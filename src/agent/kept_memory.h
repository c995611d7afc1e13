#pragma once

// Memory that a pool, a room or a spare buffer keeps between two of its
// objects is poisoned while it is kept, and unpoisoned when it serves the
// next object: under AddressSanitizer a use of an object after its end is
// reported ("use-after-poison") as it would be for memory given back to the
// allocator, while every build runs the same pools and remembered results.
// Without AddressSanitizer both calls do nothing.
//
// AddressSanitizer tracks memory in granules of 8 bytes: a region should
// start on such a boundary (allocator blocks and members aligned for any
// type do), or its first bytes stay usable. Kept memory is unpoisoned before
// it goes back to the allocator.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ZENT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENT_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef ZENT_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace zent {
namespace agent {

#ifdef ZENT_ADDRESS_SANITIZER
inline constexpr bool kPoisonsKeptMemory = true;
#else
inline constexpr bool kPoisonsKeptMemory = false;
#endif

inline void poisonKeptMemory(const void* memory, std::size_t bytes) noexcept {
#ifdef ZENT_ADDRESS_SANITIZER
  ASAN_POISON_MEMORY_REGION(memory, bytes);
#else
  static_cast<void>(memory);
  static_cast<void>(bytes);
#endif
}

inline void unpoisonKeptMemory(const void* memory, std::size_t bytes) noexcept {
#ifdef ZENT_ADDRESS_SANITIZER
  ASAN_UNPOISON_MEMORY_REGION(memory, bytes);
#else
  static_cast<void>(memory);
  static_cast<void>(bytes);
#endif
}

}  // namespace agent
}  // namespace zent
