#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zent {
namespace profiler {

// The heap's strings, objects and regular expressions under one display name.
struct HeapSummaryEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t count = 0;
  bool custom = false;
};

// Groups snapshot nodes by display name and picks what the agent sees: the
// names it asked for first, then the most numerous others. Plain C++, so
// that it knows nothing of V8; built and dropped within one summary call.
class HeapSummary {
 public:
  static constexpr std::size_t kMaxSystemEntries = 20;
  // The most custom names one summary takes (the length of the names array,
  // holes included).
  static constexpr std::uint32_t kMaxCustomNames = 10000;

  void add(const std::string& displayName, std::uint64_t shallowSize);

  // Moves the entry of `name` to the result list as a custom entry; a name
  // not in the table, or already taken, adds nothing.
  void takeCustom(const std::string& name);

  // Appends at most `kMaxSystemEntries` of the remaining entries, largest
  // count first, equal counts in byte-wise order of their names, and returns
  // the result list.
  std::vector<HeapSummaryEntry> finish();

 private:
  struct Totals {
    std::uint64_t size = 0;
    std::uint32_t count = 0;
  };
  std::unordered_map<std::string, Totals> table_;
  std::vector<HeapSummaryEntry> result_;
};

// The summary as compact JSON: [{"name":..,"size":..,"count":..,"type":"CUSTOM"|"SYSTEM"},..]
std::string heapSummaryJson(const std::vector<HeapSummaryEntry>& entries);

// A name of 64 bytes or more is cut to at most 64 bytes, never inside a UTF-8
// character, and "..." is appended.
std::string shortenSummaryName(const std::string& name);

// Appends `text` as the inside of a JSON string.
void appendJsonEscaped(std::string& out, const std::string& text);

}  // namespace profiler
}  // namespace zent
