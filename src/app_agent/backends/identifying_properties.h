#pragma once

// Where an exit call goes, as a small set of named texts: seventeen standard
// names with fixed slots, and custom names in a map ordered byte by byte.
// The same set is the identity of a discovered backend. Plain values: copied
// freely, no virtual operations, no locks.
//
// Only the standard slots that are set hold a text: a call sets a few of
// them, so the set (and the exit call that holds one) stays small.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app_agent/backends/backend_type.h"

namespace zent {
namespace agent {

class Logger;

// Upper-cases ASCII letters byte by byte; every other byte is kept. The
// result never depends on the process locale, so identities built from it
// are the same everywhere.
std::string toUpperCopy(const std::string& text);

class IdentifyingProperties {
 public:
  // Slots 1 to 17 are the standard names; 18 stands for any other name.
  static constexpr int kFirstStandardProperty = 1;
  static constexpr int kLastStandardProperty = 17;
  static constexpr int kCustomProperty = 18;
  static constexpr std::size_t kSlotCount = 19;

  using CustomMap = std::map<std::string, std::string>;

  // One (name, value) pair of the iteration; both refer into the set.
  struct Property {
    const std::string& name;
    const std::string& value;
  };

  // Standard properties that are set, by ascending slot, then the custom
  // properties in map order. Every listing of a set (text form, hash,
  // controller records, a backend's copy) follows this order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Property;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Property;

    Property operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return slot_ == other.slot_ && (slot_ != kCustomProperty || custom_ == other.custom_);
    }
    bool operator!=(const const_iterator& other) const { return !(*this == other); }

   private:
    friend class IdentifyingProperties;
    const_iterator(const IdentifyingProperties* owner, int slot, CustomMap::const_iterator custom)
        : owner_(owner), slot_(slot), custom_(custom) {}
    // Moves to the first set standard slot at or after slot_, else to the
    // custom entries.
    void skipUnset();

    const IdentifyingProperties* owner_;
    int slot_;
    CustomMap::const_iterator custom_;
  };

  IdentifyingProperties() = default;
  IdentifyingProperties(const IdentifyingProperties&) = default;
  IdentifyingProperties& operator=(const IdentifyingProperties&) = default;
  // A set moved from is empty: its slot bits go with the values.
  IdentifyingProperties(IdentifyingProperties&& other) noexcept
      : properties_(other.properties_),
        standardCount_(other.standardCount_),
        inlineValues_(std::move(other.inlineValues_)),
        moreValues_(std::move(other.moreValues_)),
        customProperties_(std::move(other.customProperties_)) {
    other.clearStandard();
  }
  IdentifyingProperties& operator=(IdentifyingProperties&& other) noexcept {
    if (this == &other) return *this;
    properties_ = other.properties_;
    standardCount_ = other.standardCount_;
    inlineValues_ = std::move(other.inlineValues_);
    moreValues_ = std::move(other.moreValues_);
    customProperties_ = std::move(other.customProperties_);
    other.clearStandard();
    return *this;
  }

  // The slot of a standard name, compared exactly (case and blanks count);
  // kCustomProperty for any other text, the empty text included.
  static int propertyIndex(const std::string& name);
  // The name of slots 1 to 17; any other index is a consistency failure
  // reported to the logger, and yields the empty text.
  static const std::string& propertyName(int index, Logger& logger);

  // The slot set() stores a name in: the standard slot of the upper-cased
  // name, or kCustomProperty.
  static int slotOf(const std::string& name);

  // Upper-cases the name (toUpperCopy), then stores or replaces the value of
  // that standard or custom property. A standard property once set stays set.
  void set(const std::string& name, const std::string& value);
  // The same for a name whose slotOf is known.
  void set(int slot, const std::string& name, const std::string& value);

  // Neither upper-cases: the name must be given as stored.
  bool has(const std::string& name) const;
  // The value of a present property; an absent one is a consistency failure
  // reported to the logger, and yields the empty text. Ask has first.
  const std::string& get(const std::string& name, Logger& logger) const;

  const_iterator begin() const;
  const_iterator end() const;
  bool empty() const { return properties_.none() && customProperties_.empty(); }
  std::size_t size() const { return standardCount_ + customProperties_.size(); }

  const CustomMap& customProperties() const { return customProperties_; }

  // A hash of the slots and texts that hashes whole texts at once, for
  // tables that are only looked up, never listed (hash_value orders those).
  std::size_t lookupHash() const;

  // Same standard properties with the same values, same custom pairs;
  // insertion order does not matter.
  bool operator==(const IdentifyingProperties& other) const;
  bool operator!=(const IdentifyingProperties& other) const { return !(*this == other); }

 private:
  // The values of the first few set standard slots live in the set itself.
  static constexpr std::size_t kInlineValues = 4;

  // Where the value of a set standard slot is among the values: the number
  // of set slots below it.
  void clearStandard() {
    properties_.reset();
    standardCount_ = 0;
    for (std::string& value : inlineValues_) value.clear();
    moreValues_.clear();
  }
  std::size_t rankOf(std::size_t slot) const { return bitCount(properties_.to_ulong() & ((1UL << slot) - 1)); }
  // Inline: without a popcount instruction the builtin is a library call.
  static std::size_t bitCount(std::uint64_t bits) {
    bits -= (bits >> 1) & 0x5555555555555555ULL;
    bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::size_t>((bits * 0x0101010101010101ULL) >> 56);
  }
  const std::string& valueAt(std::size_t rank) const {
    return rank < kInlineValues ? inlineValues_[rank] : moreValues_[rank - kInlineValues];
  }
  std::string& valueAt(std::size_t rank) {
    return rank < kInlineValues ? inlineValues_[rank] : moreValues_[rank - kInlineValues];
  }

  // Bit i: standard property i has a value. Bits 0 and 18 stay clear.
  std::bitset<kSlotCount> properties_;
  // The number of bits set in properties_.
  std::uint8_t standardCount_ = 0;
  // The values of the set standard slots by ascending slot: the first
  // kInlineValues here (the rest empty), any further ones in moreValues_.
  std::array<std::string, kInlineValues> inlineValues_;
  std::vector<std::string> moreValues_;
  CustomMap customProperties_;
};

// "{" + "NAME=value " for each pair in iteration order + "}", for log
// lines: each name and value through outsideText (they come from the host's
// calls or the controller), at most kLoggedProperties pairs, then
// "... <n> more ".
constexpr std::size_t kLoggedProperties = 32;
std::ostream& operator<<(std::ostream& out, const IdentifyingProperties& properties);
// The same as a text.
std::string propertiesLogText(const IdentifyingProperties& properties);

// Boost's hash_combine over the names and values in iteration order, from 0.
// Equal sets hash equal; used only inside hash tables.
std::size_t hash_value(const IdentifyingProperties& properties);

// What an exit call presents to the backend registry.
class BackendKey {
 public:
  // Empty texts, no properties, no backend configuration rules: the key of
  // an in-process asynchronous exit call, which never reaches the registry.
  BackendKey() = default;
  // The texts are copied once, straight into the key.
  BackendKey(const std::string& exitType, const std::string& exitSubType, const std::string& backendName,
             bool useBackendConfig)
      : exitType_(exitType), exitSubType_(exitSubType), backendName_(backendName), useBackendConfig_(useBackendConfig) {}

  void addIdentifyingProperty(const std::string& name, const std::string& value) {
    identifyingProperties_.set(name, value);
  }
  // slot: IdentifyingProperties::slotOf(name).
  void addIdentifyingProperty(int slot, const std::string& name, const std::string& value) {
    identifyingProperties_.set(slot, name, value);
  }

  // For example "HTTP", "DB", "CACHE", "JMS", "CUSTOM".
  const std::string& exitType() const { return exitType_; }
  // The classification of the exit type.
  BackendType backendType() const { return backendTypeOf(exitType_); }
  // May be empty.
  const std::string& exitSubType() const { return exitSubType_; }
  const IdentifyingProperties& identifyingProperties() const { return identifyingProperties_; }
  // Empty when the caller named no backend.
  const std::string& backendName() const { return backendName_; }
  // The controller's backend configuration rules decide identity and name.
  bool useBackendConfig() const { return useBackendConfig_; }

 private:
  std::string exitType_;
  std::string exitSubType_;
  IdentifyingProperties identifyingProperties_;
  std::string backendName_;
  bool useBackendConfig_ = false;
};

}  // namespace agent
}  // namespace zent
