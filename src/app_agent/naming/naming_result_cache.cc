#include "app_agent/naming/naming_result_cache.h"

#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "agent/log.h"

namespace zent {
namespace agent {

namespace {

constexpr std::uint8_t kPathPresent = 1;
constexpr std::uint8_t kMethodPresent = 2;

using Values = std::unordered_map<std::string, std::string>;

// Passes everything to the logger and notes whether the evaluation asked for
// any level above TRACE, that is whether it may write a line that a
// remembered result would skip.
class AskWatchingLogger : public Logger {
 public:
  explicit AskWatchingLogger(Logger& target) : target_(target) {}
  void configure(const std::string& configuration) override { target_.configure(configuration); }
  bool isEnabled(const std::string& channel, LogLevel level) const override {
    if (level > LogLevel::TRACE) askedAboveTrace_ = true;
    return target_.isEnabled(channel, level);
  }
  void log(const std::string& channel, LogLevel level, const std::string& message) override {
    if (level > LogLevel::TRACE) askedAboveTrace_ = true;
    target_.log(channel, level, message);
  }
  void onLoggingError(const std::string& error) override {
    askedAboveTrace_ = true;
    target_.onLoggingError(error);
  }
  bool askedAboveTrace() const { return askedAboveTrace_; }

 private:
  Logger& target_;
  mutable bool askedAboveTrace_ = false;
};

// The accessor's answers for the path and the method as read before the
// evaluation, given again to it; anything else is asked of the accessor.
struct ReadOnceAccessor {
  const RequestDataAccessor* accessor;
  const Values* path;
  const Values* method;
  Values operator()(const char* category, const char* key) const {
    if (category != nullptr && key != nullptr && std::strcmp(category, kNamingCategoryRequest) == 0) {
      if (path != nullptr && std::strcmp(key, kNamingKeyPath) == 0) return *path;
      if (method != nullptr && std::strcmp(key, kNamingKeyMethod) == 0) return *method;
    }
    return (*accessor)(category, key);
  }
};

// The answer of an accessor call that holds the value under the key, or
// nothing.
Values answerOf(const char* key, const std::string& value, bool present) {
  Values values;
  if (present) values.emplace(key, value);
  return values;
}

}  // namespace

std::size_t NamingResultCache::KeyHash::operator()(const Key& key) const noexcept {
  const std::hash<std::string_view> hash;
  std::size_t h = hash(key.path);
  h ^= hash(key.method) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= (static_cast<std::size_t>(key.type) << 8 | key.present) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

NamingResultCache::NamingResultCache() {
  entries_.reserve(kCapacity);
  order_.reserve(kCapacity);
}

void NamingResultCache::clear() {
  ++generation_;
  order_.clear();
  next_ = 0;
  entries_.clear();
  types_.clear();
  rules_.reset();
  owner_.reset();
}

void NamingResultCache::reset(std::weak_ptr<const void> owner, const std::shared_ptr<const NamingRules>& rules) {
  clear();
  owner_ = std::move(owner);
  rules_ = rules;
}

int NamingResultCache::typeIndex(const std::string& entryPointType) {
  for (std::size_t i = 0; i < types_.size(); ++i) {
    if (types_[i].type == entryPointType) return static_cast<int>(i);
  }
  if (types_.size() >= kTypeLimit || entryPointType.size() > kTypeTextLimit) return -1;
  types_.push_back(TypeReads{entryPointType, namingReadsOf(*rules_, entryPointType)});
  return static_cast<int>(types_.size() - 1);
}

std::string NamingResultCache::lookUp(Logger& logger, const DataFilterSet& filters,
                                      const RequestDataAccessor& accessor, const NamingRules* rules,
                                      const std::string& entryPointType, bool& excluded) {
  if (rules == nullptr || logger.wouldLog(kChannelAgent, LogLevel::TRACE)) {
    return evaluateNamingRules(logger, filters, accessor, rules, entryPointType, excluded);
  }
  const int type = typeIndex(entryPointType);
  if (type < 0 || types_[static_cast<std::size_t>(type)].reads.other) {
    return evaluateNamingRules(logger, filters, accessor, rules, entryPointType, excluded);
  }
  const NamingReads reads = types_[static_cast<std::size_t>(type)].reads;
  const std::uint64_t generation = generation_;

  Key key;
  key.type = static_cast<std::uint8_t>(type);
  try {
    if (reads.path && accessor.value(kNamingCategoryRequest, kNamingKeyPath, key.path)) key.present |= kPathPresent;
    if (reads.method && accessor.value(kNamingCategoryRequest, kNamingKeyMethod, key.method)) {
      key.present |= kMethodPresent;
    }
  } catch (...) {
    // As if nothing had been read: the evaluation meets the failure itself
    // and reports it.
    return evaluateNamingRules(logger, filters, accessor, rules, entryPointType, excluded);
  }

  const bool fits = key.path.size() + key.method.size() <= kKeyLimit && generation == generation_;
  if (fits) {
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
      ++hits_;
      excluded = found->second.excluded;
      return found->second.name;
    }
  }

  // Evaluated on exactly the answers the key was made of (the evaluation
  // reads an answer only under the name it asked for).
  const Values pathValues = answerOf(kNamingKeyPath, key.path, (key.present & kPathPresent) != 0);
  const Values methodValues = answerOf(kNamingKeyMethod, key.method, (key.present & kMethodPresent) != 0);
  const RequestDataAccessor readOnce(
      ReadOnceAccessor{&accessor, reads.path ? &pathValues : nullptr, reads.method ? &methodValues : nullptr});
  AskWatchingLogger watching(logger);
  std::string name = evaluateNamingRules(watching, filters, readOnce, rules, entryPointType, excluded);
  if (fits && generation == generation_ && !watching.askedAboveTrace()) remember(std::move(key), name, excluded);
  return name;
}

void NamingResultCache::remember(Key key, const std::string& name, bool excluded) {
  if (entries_.count(key) != 0) return;
  if (order_.size() == kCapacity) {
    entries_.erase(order_[next_]);
    order_[next_] = entries_.emplace(std::move(key), Result{name, excluded}).first;
    next_ = (next_ + 1) % kCapacity;
    return;
  }
  order_.push_back(entries_.emplace(std::move(key), Result{name, excluded}).first);
}

}  // namespace agent
}  // namespace zent
