#include "app_agent/naming/naming_result_cache.h"

#include <cstring>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "agent/log.h"

namespace zent {
namespace agent {

namespace {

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

}  // namespace

std::size_t NamingResultCache::KeyHash::operator()(const Key& key) const noexcept {
  const std::hash<std::string_view> hash;
  std::size_t h = hash(key.path);
  h ^= hash(key.method) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= (static_cast<std::size_t>(key.type) << 16 | static_cast<std::size_t>(key.read) << 8 | key.present) +
       0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// The request as the evaluation reads it: the path and the method are read
// from the caller's accessor once each, when first asked for (by the walk
// over the entries or by the evaluation), into a key of the values read so
// far, and answered from then on as that read answered, an exception it
// threw thrown again; anything else is asked of the accessor.
class NamingResultCache::Reads final : public RequestDataSource {
 public:
  Reads(const RequestDataAccessor& accessor, std::uint8_t type) : accessor_(accessor) { key_.type = type; }
  Reads(const Reads&) = delete;
  Reads& operator=(const Reads&) = delete;

  // Reads the value (kPath or kMethod) unless it was read; false when the
  // read threw.
  bool read(std::uint8_t which) {
    if ((key_.read & which) == 0) {
      key_.read |= which;
      order_[count_++] = which;
      try {
        const char* name = which == kPath ? kNamingKeyPath : kNamingKeyMethod;
        if (accessor_.value(kNamingCategoryRequest, name, textOf(which))) key_.present |= which;
      } catch (...) {
        (which == kPath ? pathFailure_ : methodFailure_) = std::current_exception();
      }
    }
    return !failureOf(which);
  }

  // The values read so far with their answers.
  const Key& key() const { return key_; }
  // The values read, in the order they were first asked for.
  std::size_t count() const { return count_; }
  std::uint8_t order(std::size_t i) const { return order_[i]; }
  bool failed() const { return pathFailure_ || methodFailure_; }

  RequestValues values(const char* category, const char* name) override {
    const std::uint8_t which = valueOf(category, name);
    if (which == 0) return accessor_(category, name);
    answer(which);
    RequestValues values;
    if ((key_.present & which) != 0) values.emplace(name, textOf(which));
    return values;
  }
  bool value(const char* category, const char* name, std::string& out) override {
    const std::uint8_t which = valueOf(category, name);
    if (which == 0) return accessor_.value(category, name, out);
    answer(which);
    if ((key_.present & which) == 0) {
      out.clear();
      return false;
    }
    out = textOf(which);
    return true;
  }

 private:
  // kPath or kMethod for the names the evaluation asks them by, else 0.
  static std::uint8_t valueOf(const char* category, const char* name) {
    if (category == nullptr || name == nullptr || std::strcmp(category, kNamingCategoryRequest) != 0) return 0;
    if (std::strcmp(name, kNamingKeyPath) == 0) return kPath;
    if (std::strcmp(name, kNamingKeyMethod) == 0) return kMethod;
    return 0;
  }
  std::string& textOf(std::uint8_t which) { return which == kPath ? key_.path : key_.method; }
  const std::exception_ptr& failureOf(std::uint8_t which) const {
    return which == kPath ? pathFailure_ : methodFailure_;
  }
  // Reads the value unless it was read; throws what its read threw.
  void answer(std::uint8_t which) {
    if (!read(which)) std::rethrow_exception(failureOf(which));
  }

  const RequestDataAccessor& accessor_;
  Key key_;
  std::exception_ptr pathFailure_;
  std::exception_ptr methodFailure_;
  std::uint8_t order_[2] = {0, 0};
  std::size_t count_ = 0;
};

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
  const int index = typeIndex(entryPointType);
  if (index < 0 || types_[static_cast<std::size_t>(index)].reads.other) {
    return evaluateNamingRules(logger, filters, accessor, rules, entryPointType, excluded);
  }
  const std::size_t type = static_cast<std::size_t>(index);
  const std::uint64_t generation = generation_;
  Reads reads(accessor, static_cast<std::uint8_t>(type));

  // Reads what the evaluation would read, step by step, as long as the
  // entries know what that is. A read runs the accessor, whose JavaScript
  // may reset the cache: then the walk stops.
  if (types_[type].firstKnown) {
    std::uint8_t next = types_[type].first;
    while (true) {
      if (next != 0) {
        if ((reads.key().read & next) != 0 || !reads.read(next) || generation != generation_) break;
        if (reads.key().path.size() + reads.key().method.size() > kKeyLimit) break;
      }
      const auto found = entries_.find(reads.key());
      if (found == entries_.end()) break;
      if (found->second.next == 0) {
        ++hits_;
        excluded = found->second.excluded;
        return found->second.name;
      }
      next = found->second.next;
    }
  }

  // Evaluated on the answers read so far, reading the rest as it goes.
  AskWatchingLogger watching(logger);
  std::string name =
      evaluateNamingRules(watching, filters, RequestDataAccessor::lentFrom(reads), rules, entryPointType, excluded);
  if (generation == generation_ && !watching.askedAboveTrace() && !reads.failed()) {
    remember(type, reads, name, excluded);
  }
  return name;
}

void NamingResultCache::remember(std::size_t type, const Reads& reads, const std::string& name, bool excluded) {
  const Key& whole = reads.key();
  if (whole.path.size() + whole.method.size() > kKeyLimit) return;
  // Before its first read an evaluation depends on nothing of the request.
  TypeReads& typeReads = types_[type];
  const std::uint8_t first = reads.count() > 0 ? reads.order(0) : 0;
  if (typeReads.firstKnown && typeReads.first != first) return;
  typeReads.firstKnown = true;
  typeReads.first = first;
  if (reads.count() == 2) {
    // The step after the first read: which value comes next.
    Key step;
    step.type = whole.type;
    step.read = first;
    step.present = whole.present & first;
    (first == kPath ? step.path : step.method) = first == kPath ? whole.path : whole.method;
    enter(step, Result{reads.order(1), std::string(), false});
  }
  enter(whole, Result{0, name, excluded});
}

void NamingResultCache::enter(const Key& key, Result result) {
  if (entries_.count(key) != 0) return;
  if (order_.size() == kCapacity) {
    entries_.erase(order_[next_]);
    order_[next_] = entries_.emplace(key, std::move(result)).first;
    next_ = (next_ + 1) % kCapacity;
    return;
  }
  order_.push_back(entries_.emplace(key, std::move(result)).first);
}

}  // namespace agent
}  // namespace zent
