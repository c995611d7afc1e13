#pragma once

// Whether hot paths may keep freed objects and remembered results for reuse.
// A pool hides a use-after-free from AddressSanitizer (the memory never goes
// back to the allocator), so a sanitized build turns every pool and cache of
// the hot paths off and each object is freed as soon as it dies.

namespace zent {
namespace agent {

#if defined(__SANITIZE_ADDRESS__)
#define ZENT_REUSE_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENT_REUSE_MEMORY 0
#endif
#endif
#ifndef ZENT_REUSE_MEMORY
#define ZENT_REUSE_MEMORY 1
#endif

inline constexpr bool kReuseMemory = ZENT_REUSE_MEMORY != 0;

}  // namespace agent
}  // namespace zent
