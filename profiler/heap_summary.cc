/*
 * Totals size and count per display name, then turns a selection of the totals into JSON. All
 * nodes have to be added first, then custom names taken, then finish() called, because each step
 * removes what it picks from the shared table and finish() empties it. Names stay whole in the
 * table and the result list and are shortened only when the JSON is written.
 */
#include "heap_summary.h"

#include <algorithm>

namespace zent {
namespace profiler {
namespace {

constexpr std::size_t kNameLimit = 64;

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void HeapSummary::add(const std::string& displayName, std::uint64_t shallowSize) {
  Totals& totals = table_[displayName];
  totals.size += shallowSize;
  totals.count += 1;
}

void HeapSummary::takeCustom(const std::string& name) {
  auto it = table_.find(name);
  if (it == table_.end()) {
    return;
  }
  // The entry is copied before the erase, which destroys it. Erasing also keeps the name from
  // coming back as a system entry in finish().
  result_.push_back(HeapSummaryEntry{it->first, it->second.size, it->second.count, true});
  table_.erase(it);
}

std::vector<HeapSummaryEntry> HeapSummary::finish() {
  using Item = std::unordered_map<std::string, Totals>::const_iterator;
  // Sorting iterators avoids copying names that are not chosen. They stay valid because the table
  // is not changed until the clear below.
  std::vector<Item> rest;
  rest.reserve(table_.size());
  for (auto it = table_.cbegin(); it != table_.cend(); ++it) {
    rest.push_back(it);
  }
  // Names are unique, so this total order gives what a stable sort by count
  // over the name-ordered table gives.
  auto before = [](const Item& a, const Item& b) {
    if (a->second.count != b->second.count) {
      return a->second.count > b->second.count;
    }
    return a->first < b->first;
  };
  // With fewer entries than the maximum, n is their number, so begin() + n stays in range.
  std::size_t n = std::min(kMaxSystemEntries, rest.size());
  std::partial_sort(rest.begin(), rest.begin() + n, rest.end(), before);
  for (std::size_t i = 0; i < n; ++i) {
    result_.push_back(HeapSummaryEntry{rest[i]->first, rest[i]->second.size, rest[i]->second.count, false});
  }
  table_.clear();
  return std::move(result_);
}

std::string shortenSummaryName(const std::string& name) {
  if (name.size() < kNameLimit) {
    return name;
  }
  std::size_t cut = kNameLimit;
  // name[cut] is the first byte dropped. While it continues a character, the cut moves back to
  // that character's first byte: a three-byte character at bytes 62 to 64 gives a cut of 62.
  while (cut > 0 && cut < name.size() && isUtf8Continuation(name[cut])) {
    --cut;
  }
  std::string shortened = name.substr(0, cut);
  shortened += "...";
  return shortened;
}

void appendJsonEscaped(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
}

std::string heapSummaryJson(const std::vector<HeapSummaryEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const HeapSummaryEntry& e = entries[i];
    if (i > 0) {
      out += ',';
    }
    out += "{\"name\":\"";
    // Shortening before escaping keeps the cut from splitting an escape sequence.
    appendJsonEscaped(out, shortenSummaryName(e.name));
    out += "\",\"size\":";
    out += std::to_string(e.size);
    out += ",\"count\":";
    out += std::to_string(e.count);
    out += e.custom ? ",\"type\":\"CUSTOM\"}" : ",\"type\":\"SYSTEM\"}";
  }
  out += ']';
  return out;
}

}  // namespace profiler
}  // namespace zent
