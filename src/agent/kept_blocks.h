#pragma once

// Blocks of one size kept per thread for reuse: a block given back on a
// thread serves the next take on that thread, up to MaxKept blocks; the rest
// go back to the allocator. For objects a hot path makes and lets go once per
// operation whose size is past the allocator's per-thread cache. Each object
// is constructed anew in its block, so nothing of the last one carries over.
// Per thread, so no lock: a block given back on another thread stays there.
// The kept blocks are freed when the thread ends; a block given back after
// that goes straight back to the allocator. A kept block is poisoned until it
// is taken again (agent/kept_memory.h), so that AddressSanitizer reports a
// use of the object that died in it.
//
// Tag tells caches of the same sizes apart.

#include <cstddef>
#include <new>

#include "agent/kept_memory.h"

namespace zent {
namespace agent {

template <typename Tag, std::size_t BlockBytes, std::size_t MaxKept>
class KeptBlocks {
 public:
  static constexpr std::size_t kBlockBytes = BlockBytes;

  static void* take() {
    State& state = state_;
    if (state.kept > 0) {
      void* block = state.blocks[--state.kept];
      unpoisonKeptMemory(block, BlockBytes);
      return block;
    }
    return ::operator new(BlockBytes);
  }

  static void give(void* block) noexcept {
    State& state = state_;
    if (!state.closed && state.kept < MaxKept) {
      if (!state.releaseRegistered) {
        // Made (and its destructor registered) the first time a block is
        // kept on the thread.
        thread_local Release release;
        state.releaseRegistered = true;
      }
      poisonKeptMemory(block, BlockBytes);
      state.blocks[state.kept++] = block;
      return;
    }
    ::operator delete(block);
  }

 private:
  // Trivially destructible, so it stays usable after the thread's Release
  // has run.
  struct State {
    void* blocks[MaxKept];
    std::size_t kept;
    bool releaseRegistered;
    bool closed;
  };
  // Frees the thread's kept blocks when the thread ends.
  struct Release {
    ~Release() {
      State& state = state_;
      state.closed = true;
      while (state.kept > 0) {
        void* block = state.blocks[--state.kept];
        unpoisonKeptMemory(block, BlockBytes);
        ::operator delete(block);
      }
    }
  };
  static thread_local State state_;
};

template <typename Tag, std::size_t BlockBytes, std::size_t MaxKept>
thread_local typename KeptBlocks<Tag, BlockBytes, MaxKept>::State KeptBlocks<Tag, BlockBytes, MaxKept>::state_{};

}  // namespace agent
}  // namespace zent
