#pragma once

// The map behind the agent's handle checks: object serial to value.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zent {
namespace agent {

// Serials (object_serial.h, never 0) to values, in one array of slots whose
// size is a power of two, at most half full, probed linearly from the slot
// a multiplicative hash of the serial picks. Erasing moves the entries that
// follow back into the gap, so lookups never step over deleted slots.
// Entering and erasing allocate only when the array grows (it doubles and
// never shrinks; its size follows the most entries held at once).
//
// A value lives in its slot until it is erased or replaced, and is destroyed
// then, after the table is consistent again (so a destructor may use the
// table). A pointer from find is valid until the next assign, erase or
// clear: callers copy what they keep. One thread at a time. Only the slot
// array is reused, never a value that died, so it stays the same in
// sanitized builds.
template <typename V>
class HandleTable {
 public:
  HandleTable() : slots_(kInitialSlots) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  const V* find(std::uint64_t key) const {
    if (key == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return &slot.value;
      if (slot.key == 0) return nullptr;
    }
  }

  // The first value the predicate holds for, in no particular order.
  template <typename Predicate>
  const V* findIf(Predicate&& predicate) const {
    for (const Slot& slot : slots_) {
      if (slot.key != 0 && predicate(slot.value)) return &slot.value;
    }
    return nullptr;
  }

  // Enters the value under the key, replacing one entered before. Key 0 is
  // refused.
  void assign(std::uint64_t key, V value) {
    if (key == 0) return;
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = home(key);
    while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & mask();
    Slot& slot = slots_[i];
    if (slot.key == key) {
      V replaced = std::move(slot.value);
      slot.value = std::move(value);
      return;  // replaced dies here
    }
    slot.key = key;
    slot.value = std::move(value);
    ++size_;
  }

  void erase(std::uint64_t key) {
    if (key == 0) return;
    std::size_t gap = home(key);
    while (slots_[gap].key != key) {
      if (slots_[gap].key == 0) return;
      gap = (gap + 1) & mask();
    }
    V erased = std::move(slots_[gap].value);
    vacate(gap);
    for (std::size_t i = (gap + 1) & mask(); slots_[i].key != 0; i = (i + 1) & mask()) {
      // An entry stays unless the gap lies on its probe path (between its
      // home slot and where it sits, cyclically).
      const std::size_t from = home(slots_[i].key);
      const bool gapOnPath = gap <= i ? (from <= gap || from > i) : (from <= gap && from > i);
      if (!gapOnPath) continue;
      slots_[gap].key = slots_[i].key;
      slots_[gap].value = std::move(slots_[i].value);
      vacate(i);
      gap = i;
    }
    --size_;
  }  // erased dies here

  void clear() {
    std::vector<Slot> old(kInitialSlots);
    old.swap(slots_);
    shift_ = kInitialShift;
    size_ = 0;
  }  // the old values die here

  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kInitialSlots = 16;
  static constexpr unsigned kInitialShift = 60;  // 64 - log2(kInitialSlots)

  struct Slot {
    std::uint64_t key = 0;
    V value{};
  };

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(std::uint64_t key) const {
    // Fibonacci hashing: the top bits of the product pick the slot.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  void vacate(std::size_t i) {
    slots_[i].key = 0;
    slots_[i].value = V{};
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    for (Slot& slot : old) {
      if (slot.key == 0) continue;
      std::size_t i = home(slot.key);
      while (slots_[i].key != 0) i = (i + 1) & mask();
      slots_[i].key = slot.key;
      slots_[i].value = std::move(slot.value);
    }
  }

  std::vector<Slot> slots_;
  unsigned shift_ = kInitialShift;  // 64 - log2(slots_.size())
  std::size_t size_ = 0;
};

}  // namespace agent
}  // namespace zent
