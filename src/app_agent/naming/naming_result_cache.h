#pragma once

// Remembered naming results: for a rule set that names requests of an
// entry-point type by nothing but the request's path and method, the result
// of evaluateNamingRules for the values it read, so that a request seen
// before is named without running the rules again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app_agent/naming/naming_rules.h"
#include "app_agent/request_data_accessor.h"

namespace zent {
namespace agent {

class DataFilterSet;
class Logger;

// Used on one thread (the host's JavaScript thread); no lock.
//
// The entries belong to one owner (the agent state the naming ran under)
// and one published rule set, held as a shared pointer so that it cannot
// go while entries made by it exist: the first call with another owner or
// other rules forgets everything. Nothing else is remembered from the
// configuration; an entry holds copies (the name and whether the request
// was excluded).
//
// A remembered result changes no outcome and no read of the request:
// - the rules of the type read nothing but the path and the method (see
//   namingReadsOf);
// - the request is read as the evaluation reads it: the value the
//   evaluation reads first, then, only where the evaluation of those
//   answers went on to read it, the other one. The entries hold each step,
//   keyed by the answers read so far (with whether the accessor's answer
//   held the value at all): a step that ends the evaluation holds its
//   result, the others which value comes next. So a value the rules would
//   not read for this request (the method, when no condition on the path
//   matched) is not read either, and an answer is read once, even by an
//   evaluation that runs after an entry was missed;
// - the evaluation asked the logger for nothing above TRACE (so a result
//   whose evaluation logs an INFO, a WARN or an error, like an exception
//   from the accessor, is evaluated again every time);
// - the path and method together stay within kKeyLimit bytes and the type
//   within kTypeTextLimit bytes.
// While the logger writes TRACE lines on channel "agent" the cache is
// bypassed, so every TRACE line of the evaluation still appears. The
// sensitive-data filters shape only those TRACE lines, never a result.
//
// Bounded: at most kCapacity entries (a result takes one, and one more for
// the step between where the evaluation read both values), the oldest entry
// making room for a new one, and at most kTypeLimit entry-point types per
// rule set.
//
// The entries hold values only (texts and a shared pointer to the rules),
// never an object that is handed out again after it was freed, so the cache
// stays on in sanitized builds: AddressSanitizer still sees every object of
// the evaluation it runs.
class NamingResultCache {
 public:
  static constexpr std::size_t kCapacity = 2048;
  static constexpr std::size_t kKeyLimit = 512;
  static constexpr std::size_t kTypeLimit = 16;
  static constexpr std::size_t kTypeTextLimit = 128;

  NamingResultCache();
  NamingResultCache(const NamingResultCache&) = delete;
  NamingResultCache& operator=(const NamingResultCache&) = delete;

  // The name evaluateNamingRules gives (and excluded as it sets it), from a
  // remembered result when there is one. The owner identifies the agent
  // state the rules and filters came from; the caller holds the rules for
  // the call (the accessor may run code that names another request and
  // resets the cache meanwhile).
  template <typename Owner>
  std::string name(Logger& logger, const DataFilterSet& filters, const RequestDataAccessor& accessor,
                   const std::shared_ptr<Owner>& owner, const std::shared_ptr<const NamingRules>& rules,
                   const std::string& entryPointType, bool& excluded) {
    if (owner_.owner_before(owner) || owner.owner_before(owner_) || rules_ != rules) reset(owner, rules);
    return lookUp(logger, filters, accessor, rules.get(), entryPointType, excluded);
  }

  // Forgets every entry and the owner and rules they were made for.
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::uint64_t hits() const { return hits_; }

 private:
  // The request values the cache keys on, as bits.
  static constexpr std::uint8_t kPath = 1;
  static constexpr std::uint8_t kMethod = 2;

  struct Key {
    std::uint8_t type = 0;     // index into types_
    std::uint8_t read = 0;     // the values read so far: kPath | kMethod
    std::uint8_t present = 0;  // those the accessor's answer held
    std::string path;
    std::string method;
    bool operator==(const Key& other) const {
      return type == other.type && read == other.read && present == other.present && path == other.path &&
             method == other.method;
    }
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Result {
    // The value the evaluation reads after those of the key; 0 when it read
    // no more, and then its result follows.
    std::uint8_t next = 0;
    std::string name;
    bool excluded = false;
  };
  struct TypeReads {
    std::string type;
    NamingReads reads;
    // The value every evaluation of the type reads first (it reads nothing
    // of the request before), 0 for none; known once one was remembered.
    bool firstKnown = false;
    std::uint8_t first = 0;
  };
  class Reads;
  using Entries = std::unordered_map<Key, Result, KeyHash>;

  void reset(std::weak_ptr<const void> owner, const std::shared_ptr<const NamingRules>& rules);
  std::string lookUp(Logger& logger, const DataFilterSet& filters, const RequestDataAccessor& accessor,
                     const NamingRules* rules, const std::string& entryPointType, bool& excluded);
  // The index of the type in types_, added when there is room; -1 when not.
  int typeIndex(const std::string& entryPointType);
  // Enters each step of the evaluation that made these reads.
  void remember(std::size_t type, const Reads& reads, const std::string& name, bool excluded);
  void enter(const Key& key, Result result);

  std::weak_ptr<const void> owner_;
  std::shared_ptr<const NamingRules> rules_;
  std::vector<TypeReads> types_;
  // Reserved for kCapacity entries: no insertion rehashes, so the
  // iterators in order_ stay valid until their entries are erased.
  Entries entries_;
  // The entries in the order they were made; next_ is the oldest once full.
  std::vector<Entries::iterator> order_;
  std::size_t next_ = 0;
  std::uint64_t hits_ = 0;
  // Counts clear(): a call that finds it moved after asking the accessor
  // (whose JavaScript may name another request) neither uses nor fills
  // the entries.
  std::uint64_t generation_ = 0;
};

}  // namespace agent
}  // namespace zent
