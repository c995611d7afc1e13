/*
 * Keeps named texts in a compact form: a bit set tells which standard slots are set, and their
 * values lie packed in slot order, so a value's position is the number of set slots below its own.
 * Storing upper-cases the name and picks a slot or the custom map, while reading compares the name
 * exactly. Iteration walks the slots and then the map; the log text and hash_value are built on
 * it, whereas equality and lookupHash read the packed values directly.
 */
#include "app_agent/backends/identifying_properties.h"

#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string_view>

#include <boost/container_hash/hash.hpp>

#include "agent/ascii.h"
#include "agent/log.h"

namespace zent {
namespace agent {

namespace {

// Indexed by slot; slots 0 and 18 have no name.
const std::array<std::string, IdentifyingProperties::kSlotCount>& standardNames() {
  // The position in this table is the slot number, so reordering entries changes which bit a name
  // uses and the order of every listing.
  static const std::array<std::string, IdentifyingProperties::kSlotCount> kNames = {
      "",                  // 0: never used
      "HOST",              // 1
      "PORT",              // 2
      "DATABASE",          // 3
      "SERVER POOL",       // 4
      "URL",               // 5
      "QUERY STRING",      // 6
      "ENDPOINT",          // 7
      "BUCKET NAME",       // 8
      "CLUSTER NAME",      // 9
      "KEYSPACE",          // 10
      "DATA CENTER",       // 11
      "RACK",              // 12
      "VENDOR",            // 13
      "DESTINATION_NAME",  // 14
      "DESTINATION_TYPE",  // 15
      "ROUTING KEY",       // 16
      "EXCHANGE",          // 17
      "",                  // 18: any custom name
  };
  return kNames;
}

// The longest standard name ("DESTINATION_NAME", "DESTINATION_TYPE").
constexpr std::size_t kLongestStandardName = 16;

const std::string kEmpty;

// Starts at slot 1, so the empty name of slot 0 cannot match an empty text. Sizes are compared
// first, which keeps memcmp within both texts.
int indexOf(const char* name, std::size_t size) {
  const auto& names = standardNames();
  for (int i = IdentifyingProperties::kFirstStandardProperty; i <= IdentifyingProperties::kLastStandardProperty;
       ++i) {
    const std::string& candidate = names[static_cast<std::size_t>(i)];
    if (candidate.size() == size && std::memcmp(candidate.data(), name, size) == 0) return i;
  }
  return IdentifyingProperties::kCustomProperty;
}

}  // namespace

std::string toUpperCopy(const std::string& text) {
  std::string upper(text);
  for (char& c : upper) c = upperAscii(c);
  return upper;
}

IdentifyingProperties::Property IdentifyingProperties::const_iterator::operator*() const {
  if (slot_ == kCustomProperty) return Property{custom_->first, custom_->second};
  const auto slot = static_cast<std::size_t>(slot_);
  return Property{standardNames()[slot], owner_->valueAt(owner_->rankOf(slot))};
}

// begin() already placed custom_ at the first map entry, so stepping past slot 17 continues there
// without further setup.
IdentifyingProperties::const_iterator& IdentifyingProperties::const_iterator::operator++() {
  if (slot_ == kCustomProperty) {
    ++custom_;
  } else {
    ++slot_;
    skipUnset();
  }
  return *this;
}

// Stops at slot 18 at the latest; with no custom entries the iterator then equals end().
void IdentifyingProperties::const_iterator::skipUnset() {
  while (slot_ <= kLastStandardProperty && !owner_->properties_.test(static_cast<std::size_t>(slot_))) ++slot_;
}

int IdentifyingProperties::propertyIndex(const std::string& name) { return indexOf(name.data(), name.size()); }

const std::string& IdentifyingProperties::propertyName(int index, Logger& logger) {
  if (index >= kFirstStandardProperty && index <= kLastStandardProperty) {
    return standardNames()[static_cast<std::size_t>(index)];
  }
  ZENT_CHECK(logger, (false), formatLog("No standard identifying property has index %1%", index));
  return kEmpty;
}

int IdentifyingProperties::slotOf(const std::string& name) {
  // Standard names are matched in a buffer on the stack.
  if (name.size() > kLongestStandardName) return kCustomProperty;
  // Left uninitialized: only the first name.size() characters are written and read, and the size
  // check above keeps them within the buffer.
  char upper[kLongestStandardName];
  for (std::size_t i = 0; i < name.size(); ++i) upper[i] = upperAscii(name[i]);
  return indexOf(upper, name.size());
}

void IdentifyingProperties::set(const std::string& name, const std::string& value) {
  set(slotOf(name), name, value);
}

// The slot must be slotOf(name), as the name is not read for a standard slot. Example: with slots
// 1 and 5 set, the values have ranks 0 and 1. Setting slot 2 finds one set slot below it, so the
// value of slot 5 moves to rank 2 and the new one takes rank 1.
void IdentifyingProperties::set(int slot, const std::string& name, const std::string& value) {
  if (slot != kCustomProperty) {
    const auto index = static_cast<std::size_t>(slot);
    const unsigned long bits = properties_.to_ulong();
    if ((bits & (1UL << index)) != 0) {
      valueAt(rankOf(index)) = value;
      return;
    }
    // What can throw comes first: a failure leaves the set as it was.
    const std::size_t count = standardCount_;
    // The slot's own bit is clear here, so zero means that no higher slot is set and the new value
    // belongs at the end, with nothing to shift.
    if ((bits >> index) == 0) {
      // After every set slot, the usual order of a caller.
      if (count < kInlineValues) {
        inlineValues_[count] = value;
      } else {
        moreValues_.push_back(value);
      }
    } else {
      const std::size_t rank = rankOf(index);
      // Copied before anything moves, because the value may refer to a text of this very set,
      // which the shift would displace.
      std::string copy(value);
      if (count >= kInlineValues) moreValues_.emplace_back();
      // Runs from the top down, so each value is moved out before its place is overwritten.
      for (std::size_t i = count; i > rank; --i) valueAt(i) = std::move(valueAt(i - 1));
      valueAt(rank) = std::move(copy);
    }
    // The bit and the count change together, after the values are in place, since rankOf and the
    // loops over ranks rely on them agreeing.
    properties_.set(index);
    ++standardCount_;
    return;
  }
  // Only a custom name costs an upper-cased copy.
  std::string upper = toUpperCopy(name);
  auto found = customProperties_.find(upper);
  if (found != customProperties_.end()) {
    found->second = value;
  } else {
    customProperties_.emplace(std::move(upper), value);
  }
}

// Custom names are stored upper-cased, so after set("host", ...) has("HOST") is true and
// has("host") is false.
bool IdentifyingProperties::has(const std::string& name) const {
  const int property = propertyIndex(name);
  if (property != kCustomProperty) return properties_.test(static_cast<std::size_t>(property));
  return customProperties_.find(name) != customProperties_.end();
}

const std::string& IdentifyingProperties::get(const std::string& name, Logger& logger) const {
  const int property = propertyIndex(name);
  if (property != kCustomProperty) {
    // The test must precede valueAt: the rank of an unset slot is that of the next higher set
    // slot, or lies past the last value.
    if (!ZENT_CHECK(logger, (properties_.test(property)),
                    formatLog("Identifying property %1% is not set", name))) {
      return kEmpty;
    }
    return valueAt(rankOf(static_cast<std::size_t>(property)));
  }
  const auto it = customProperties_.find(name);
  if (!ZENT_CHECK(logger, (it != customProperties_.end()), formatLog("Identifying property %1% is not set", name))) {
    return kEmpty;
  }
  return it->second;
}

IdentifyingProperties::const_iterator IdentifyingProperties::begin() const {
  const_iterator first(this, kFirstStandardProperty, customProperties_.begin());
  first.skipUnset();
  return first;
}

IdentifyingProperties::const_iterator IdentifyingProperties::end() const {
  return const_iterator(this, kCustomProperty, customProperties_.end());
}

// Seeds with the slot bits, so the standard names need no hashing: the same text under HOST and
// under URL starts from different seeds.
std::size_t IdentifyingProperties::lookupHash() const {
  const std::hash<std::string_view> text;
  std::size_t seed = properties_.to_ulong();
  const std::size_t count = standardCount_;
  for (std::size_t rank = 0; rank < count; ++rank) boost::hash_combine(seed, text(valueAt(rank)));
  for (const auto& custom : customProperties_) {
    boost::hash_combine(seed, text(custom.first));
    boost::hash_combine(seed, text(custom.second));
  }
  return seed;
}

bool IdentifyingProperties::operator==(const IdentifyingProperties& other) const {
  if (properties_ != other.properties_) return false;
  // Same slots set: the values line up slot by slot.
  const std::size_t count = standardCount_;
  // Equal bits also mean equal counts, so each rank is valid in both sets.
  for (std::size_t rank = 0; rank < count; ++rank) {
    if (valueAt(rank) != other.valueAt(rank)) return false;
  }
  return customProperties_ == other.customProperties_;
}

std::ostream& operator<<(std::ostream& out, const IdentifyingProperties& properties) {
  out << '{';
  std::size_t written = 0;
  for (const auto& property : properties) {
    // Tested before writing, so exactly 32 pairs print without a remainder, while 35 print 32 and
    // then "... 3 more ".
    if (written == kLoggedProperties) {
      out << "... " << properties.size() - written << " more ";
      break;
    }
    out << outsideText(property.name) << '=' << outsideText(property.value) << ' ';
    ++written;
  }
  return out << '}';
}

std::string propertiesLogText(const IdentifyingProperties& properties) {
  std::ostringstream out;
  out << properties;
  return out.str();
}

// The result depends on the order of combining; iteration follows slots and map order, not
// insertion, which is what makes equal sets hash equal.
std::size_t hash_value(const IdentifyingProperties& properties) {
  std::size_t seed = 0;
  for (const auto& property : properties) {
    boost::hash_combine(seed, property.name);
    boost::hash_combine(seed, property.value);
  }
  return seed;
}

}  // namespace agent
}  // namespace zent
