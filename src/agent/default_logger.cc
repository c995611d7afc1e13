#include "agent/default_logger.h"

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "agent/bounded_json.h"
#include "agent/log.h"
#include "platform/private_directory.h"

namespace zent {
namespace agent {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
using boost::property_tree::ptree;

namespace {

constexpr int kDefaultMaxSize = 5242880;
constexpr int kDefaultMaxFiles = 10;
const char* const kInitErrorPrefix = "Zentrovalis: Error initializing Logging. Disabling logging";
// A level above every level: the lowest level of a logger that is off.
constexpr LogLevel kLevelAboveAll = static_cast<LogLevel>(kNumLogLevels);

// A log root directory that exists but is not safe to write into (a symbolic
// link, another user's directory) or cannot be created.
class LogDirectoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Attribute names resolved once; looking a name up by text takes a lock in
// the Boost.Log name repository.
struct AttributeNames {
  logging::attribute_name timeStamp{"TimeStamp"};
  logging::attribute_name severity{"Severity"};
  logging::attribute_name threadId{"ThreadID"};
  logging::attribute_name channel{"Channel"};
  logging::attribute_name message{"Message"};
  logging::attribute_name loggerId{"ZentLoggerId"};
};

// Each logger marks its records with an id of its own, never reused in the
// process, and its sinks take only records with that id: the logging core is
// one per process, and without the mark every live logger's sinks would
// write every logger's lines.
std::uint64_t nextLoggerId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

const AttributeNames& names() {
  static const AttributeNames instance;
  return instance;
}

void writeTimeStamp(logging::formatting_ostream& out, const boost::posix_time::ptime& time) {
  if (time.is_special()) return;  // the clock attribute never gives one
  const auto date = time.date();
  const auto clock = time.time_of_day();
  const long long ticksPerSecond = boost::posix_time::time_duration::ticks_per_second();
  const long long micros = static_cast<long long>(clock.fractional_seconds()) * 1000000 / ticksPerSecond;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", static_cast<int>(date.year()),
                static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(clock.hours()),
                static_cast<int>(clock.minutes()), static_cast<int>(clock.seconds()), micros);
  out << text;
}

// "time|LEVEL|[thread id|]channel| message"
class LineFormatter {
 public:
  explicit LineFormatter(bool withThreadId) : withThreadId_(withThreadId) {}

  void operator()(const logging::record_view& record, logging::formatting_ostream& out) const {
    const AttributeNames& n = names();
    const auto values = record.attribute_values();
    if (auto time = logging::extract<boost::posix_time::ptime>(n.timeStamp, values)) writeTimeStamp(out, *time);
    out << '|';
    if (auto level = logging::extract<LogLevel>(n.severity, values)) {
      const char* name = logLevelName(*level);
      for (std::size_t i = std::char_traits<char>::length(name); i < 5; ++i) out << ' ';
      out << name;
    }
    out << '|';
    if (withThreadId_) {
      if (auto thread = logging::extract<logging::attributes::current_thread_id::value_type>(n.threadId, values)) {
        out << *thread;
      }
      out << '|';
    }
    if (auto channel = logging::extract<std::string>(n.channel, values)) out << *channel;
    out << "| ";
    if (auto message = logging::extract<std::string>(n.message, values)) out << *message;
  }

 private:
  bool withThreadId_;
};

using RuleLevels = std::unordered_map<std::string, LogLevel>;

// A sink's filter: from one of the sink's loggers, not excluded, taken by the
// channel expression, and at or above the rule level of the channel (as it
// stood when the sink was made), else the sink's level.
class SinkFilter {
 public:
  SinkFilter(std::shared_ptr<const RuleLevels> rules, boost::regex channel, boost::regex exclude, LogLevel level)
      : owners_(std::make_shared<const std::vector<std::uint64_t>>()),
        broken_(std::make_shared<std::atomic<bool>>(false)),
        rules_(std::move(rules)),
        channel_(std::move(channel)),
        exclude_(std::move(exclude)),
        level_(level) {}

  // The same filter for these loggers (ids sorted, an id may repeat).
  SinkFilter withOwners(std::vector<std::uint64_t> owners) const {
    SinkFilter copy(*this);
    copy.owners_ = std::make_shared<const std::vector<std::uint64_t>>(std::move(owners));
    return copy;
  }

  // Set for good once writing through the sink failed.
  const std::shared_ptr<std::atomic<bool>>& broken() const { return broken_; }

  bool operator()(const logging::attribute_value_set& values) const {
    if (broken_->load(std::memory_order_relaxed)) return false;
    const AttributeNames& n = names();
    const auto owner = logging::extract<std::uint64_t>(n.loggerId, values);
    if (!owner || !std::binary_search(owners_->begin(), owners_->end(), *owner)) return false;
    const auto channel = logging::extract<std::string>(n.channel, values);
    const auto level = logging::extract<LogLevel>(n.severity, values);
    if (!channel || !level) return false;
    if (boost::regex_match(*channel, exclude_)) return false;
    if (!boost::regex_match(*channel, channel_)) return false;
    const auto rule = rules_->find(*channel);
    return *level >= (rule != rules_->end() ? rule->second : level_);
  }

 private:
  std::shared_ptr<const std::vector<std::uint64_t>> owners_;
  std::shared_ptr<std::atomic<bool>> broken_;  // shared by every copy
  std::shared_ptr<const RuleLevels> rules_;
  boost::regex channel_;
  boost::regex exclude_;
  LogLevel level_;
};

// The sinks of the process, shared by the loggers that configure the same
// sink: agents are made again and again in one process, and each would
// otherwise open (and scan for) its files once more, and every record would
// pass one more filter. A sink is keyed by all its settings and the rule
// levels it filters with, holds the ids of the loggers that use it (a
// logger that names the same sink twice is there twice and still writes
// each line once) and leaves the core with the last of them.
//
// Also keeps the one sink that takes no record: a core without sinks hands
// every record to the logging library's own default sink, which prints it
// on the standard output (with an empty "logfiles" list, and while a
// configuration swaps the sinks under threads that log). It is in the core
// while a logger lives.
class SharedSinks {
 public:
  // Made once and never destroyed: loggers may still go after the static
  // objects of the process.
  static SharedSinks& instance() {
    static SharedSinks* const sinks = new SharedSinks;
    return *sinks;
  }

  // Adds the logger to the sink with this key, making the sink with make()
  // (which returns the frontend, not yet in the core) when there is none.
  // Throws what make throws; nothing changes then.
  template <typename Make>
  void acquire(const std::string& key, std::uint64_t owner, const SinkFilter& filter, Make&& make) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sinks_.find(key);
    if (found == sinks_.end()) {
      Entry entry{make(), {owner}, filter};
      entry.frontend->set_filter(filter.withOwners(entry.owners));
      logging::core::get()->add_sink(entry.frontend);
      sinks_.emplace(key, std::move(entry));
      return;
    }
    Entry& entry = found->second;
    std::vector<std::uint64_t> owners = entry.owners;
    owners.insert(std::upper_bound(owners.begin(), owners.end(), owner), owner);
    entry.frontend->set_filter(entry.filter.withOwners(owners));
    entry.owners = std::move(owners);
  }

  // Takes the logger off the sink once (flushing what it wrote); the last
  // logger takes the sink out of the core.
  void release(const std::string& key, std::uint64_t owner) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = sinks_.find(key);
      if (found == sinks_.end()) return;
      Entry& entry = found->second;
      entry.frontend->flush();
      auto mine = std::lower_bound(entry.owners.begin(), entry.owners.end(), owner);
      if (mine == entry.owners.end() || *mine != owner) return;
      if (entry.owners.size() == 1) {
        logging::core::get()->remove_sink(entry.frontend);
        sinks_.erase(found);
        return;
      }
      std::vector<std::uint64_t> owners = entry.owners;
      owners.erase(owners.begin() + (mine - entry.owners.begin()));
      entry.frontend->set_filter(entry.filter.withOwners(owners));
      entry.owners = std::move(owners);
    } catch (...) {
    }
  }

  // Returns whether the logger now holds it.
  bool acquireDropAll() noexcept {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      if (dropAllUsers_ == 0) {
        auto dropAll = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>();
        dropAll->set_filter([](const logging::attribute_value_set&) { return false; });
        logging::core::get()->add_sink(dropAll);
        dropAll_ = dropAll;
      }
      ++dropAllUsers_;
      return true;
    } catch (...) {
      return false;
    }
  }

  void releaseDropAll() noexcept {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      if (dropAllUsers_ == 0 || --dropAllUsers_ > 0) return;
      logging::core::get()->remove_sink(dropAll_);
      dropAll_.reset();
    } catch (...) {
    }
  }

 private:
  struct Entry {
    boost::shared_ptr<sinks::basic_sink_frontend> frontend;
    std::vector<std::uint64_t> owners;  // sorted
    SinkFilter filter;                  // without owners
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> sinks_;
  boost::shared_ptr<sinks::sink> dropAll_;
  std::size_t dropAllUsers_ = 0;
};

// The key of a sink: every setting that makes it, and the rule levels.
std::string sinkKey(std::initializer_list<std::string> settings, const RuleLevels& rules) {
  std::string key;
  for (const auto& setting : settings) {
    key += setting;
    key += '\0';
  }
  std::vector<std::pair<std::string, LogLevel>> sorted(rules.begin(), rules.end());
  std::sort(sorted.begin(), sorted.end());
  for (const auto& rule : sorted) {
    key += rule.first;
    key += '\0';
    key += logLevelName(rule.second);
    key += '\0';
  }
  return key;
}

// Handles what a sink throws while filtering or writing a record: that sink
// takes no record from then on. The logging core is the process's, shared
// with every other agent in it, so it is never switched off: the loggers
// that write through other sinks go on. Runs inside a catch block.
class SinkErrorHandler {
 public:
  explicit SinkErrorHandler(std::shared_ptr<std::atomic<bool>> broken) : broken_(std::move(broken)) {}

  void operator()() const {
    const bool first = !broken_->exchange(true);
    try {
      throw;
    } catch (const std::exception& e) {
      if (first) {
        std::cerr << "Zentrovalis: Severe error encountered in logging- " << e.what() << ". Logging is now disabled"
                  << std::endl;
      }
    } catch (...) {
      if (first) {
        std::cerr << "Zentrovalis: Severe unknown error encountered in logging. Logging is now disabled" << std::endl;
      }
    }
  }

 private:
  std::shared_ptr<std::atomic<bool>> broken_;
};

void reportConfigurationError(const char* detail) noexcept {
  try {
    if (detail) {
      std::cerr << kInitErrorPrefix << ": " << detail << std::endl;
    } else {
      std::cerr << kInitErrorPrefix << "." << std::endl;
    }
  } catch (...) {
  }
}

boost::regex compileChannelExpression(const std::string& expression) {
  return boost::regex(expression, boost::regex::perl | boost::regex::icase);
}

// A size or count of a file sink: a value that reads but is 0 or less would
// remove a bound (a negative count wraps to a huge cap, a negative size never
// rotates, a size of 0 rotates and deletes almost every line), so it is
// refused with a warning and the default is used.
int positiveSetting(const ptree& sink, const char* key, int fallback, std::vector<std::string>& warnings) {
  const int value = sink.get<int>(key, fallback);
  if (value > 0) return value;
  warnings.push_back(formatLog("Ignoring log file setting \"%1%\": %2% is not above 0; using %3%", key, value, fallback));
  return fallback;
}

}  // namespace

struct DefaultLogger::Backend {
  logging::sources::severity_channel_logger_mt<LogLevel, std::string> source;
  // Marks this logger's records for its sinks.
  const std::uint64_t id = nextLoggerId();
  // The keys of the shared sinks this logger uses.
  std::vector<std::string> sinkKeys;
  bool holdsDropAll = false;
};

DefaultLogger::DefaultLogger(const std::string& configuration)
    : DefaultLogger(configuration, kDefaultLogRootDirectory) {}

DefaultLogger::DefaultLogger(const std::string& configuration, const std::string& defaultRootDirectory)
    : backend_(new Backend), defaultRootDirectory_(defaultRootDirectory) {
  publishLevels();
  backend_->source.add_attribute(names().loggerId, logging::attributes::constant<std::uint64_t>(backend_->id));
  backend_->holdsDropAll = SharedSinks::instance().acquireDropAll();
  configure(configuration);
}

DefaultLogger::~DefaultLogger() {
  releaseSinks(backend_->sinkKeys);
  if (backend_->holdsDropAll) SharedSinks::instance().releaseDropAll();
}

void DefaultLogger::configure(const std::string& configuration) {
  std::lock_guard<std::mutex> lock(configureMutex_);
  settingWarnings_.clear();
  // A configuration that fails turns this logger's logging off, and only
  // this logger's: its sinks go and isEnabled answers false, until a
  // configuration applies.
  auto turnOffAfterFailure = [this](const char* detail) noexcept {
    reportConfigurationError(detail);
    try {
      std::vector<std::string> mine;
      mine.swap(backend_->sinkKeys);
      releaseSinks(mine);
      publishLevels(true);
    } catch (...) {
    }
  };
  try {
    logging::add_common_attributes();
    ptree tree;
    readBoundedJson(configuration.empty() ? std::string("{}") : configuration, tree);
    applyRules(tree);
    configureSinks(tree);
  } catch (const boost::property_tree::json_parser_error& e) {
    turnOffAfterFailure(e.what());
    return;
  } catch (const boost::filesystem::filesystem_error& e) {
    turnOffAfterFailure(e.what());
    return;
  } catch (const LogDirectoryError& e) {
    turnOffAfterFailure(e.what());
    return;
  } catch (...) {
    turnOffAfterFailure(nullptr);
    return;
  }
  ZENT_LOG(*this, kChannelAgent, LogLevel::INFO, "Logging configuration %1%", configuration);
}

void DefaultLogger::applyRules(const ptree& tree) {
  const auto rules = tree.get_child_optional("rules");
  if (!rules) return;
  for (const auto& entry : *rules) {
    const std::string name = entry.second.get<std::string>("name", "");
    const LogLevel level = parseLogLevel(entry.second.get<std::string>("level", "INFO"));
    if (!name.empty()) ruleLevels_[name] = level;
  }
}

void DefaultLogger::configureSinks(const ptree& tree) {
  // The sinks of the earlier configuration go after the new ones are made,
  // so that a sink both name is kept as it is (not reopened); also when
  // making one fails.
  std::vector<std::string> earlier;
  earlier.swap(backend_->sinkKeys);
  const auto files = tree.get_child_optional("logfiles");
  try {
    if (files) {
      for (const auto& entry : *files) addSink(entry.second);
    } else {
      ptree defaultSink;
      defaultSink.put("filename", kDefaultLogFilePattern);
      defaultSink.put("mode", "append");
      defaultSink.put("level", "INFO");
      addSink(defaultSink);
    }
  } catch (...) {
    releaseSinks(earlier);
    throw;
  }
  releaseSinks(earlier);
  publishLevels();
  ZENT_LOG(*this, kChannelAgent, LogLevel::INFO, "Logging initialized");
  if (!files) {
    ZENT_LOG(*this, kChannelAgent, LogLevel::DEBUG, "Using default sink as no sink config is available");
  }
  for (const auto& warning : settingWarnings_) ZENT_LOG(*this, kChannelAgent, LogLevel::WARN, "%1%", warning);
}

void DefaultLogger::publishLevels(bool off) {
  const Levels* current = levels_.load(std::memory_order_relaxed);
  if (current != nullptr && current->off == off && current->defaultLevel == nextLevels_.defaultLevel &&
      current->sinkChannelLevels == nextLevels_.sinkChannelLevels) {
    return;
  }
  auto next = std::make_unique<Levels>(nextLevels_);
  next->off = off;
  next->lowest = next->highest = next->defaultLevel;
  for (const auto& entry : next->sinkChannelLevels) {
    next->lowest = std::min(next->lowest, entry.second);
    next->highest = std::max(next->highest, entry.second);
  }
  // Off: every level lies below the lowest, on every channel.
  if (off) next->lowest = next->highest = kLevelAboveAll;
  // The floor never stands above what the published table enables: lowered
  // before a table that enables more, raised after one that enables less.
  const LogLevel floor = next->lowest;
  if (floor < levelFloor()) setLevelFloor(floor);
  publishedLevels_.push_back(std::move(next));
  levels_.store(publishedLevels_.back().get(), std::memory_order_release);
  setLevelFloor(floor);
}

void DefaultLogger::addSink(const ptree& sink) {
  const int maxSize = positiveSetting(sink, "max_size", kDefaultMaxSize, settingWarnings_);
  const int maxFiles = positiveSetting(sink, "max_files", kDefaultMaxFiles, settingWarnings_);
  const std::string root = sink.get<std::string>("root_directory", defaultRootDirectory_);
  const std::string fileName = sink.get<std::string>("filename", kDefaultLogFilePattern);
  const bool flush = sink.get<bool>("flush", true);
  const bool includeThreadId = sink.get<bool>("include_threadid", false);
  const bool overwrite = sink.get<std::string>("mode", "append") == "overwrite";
  const bool console = sink.get<std::string>("outputType", "file") == "console";
  const LogLevel level = parseLogLevel(sink.get<std::string>("level", "INFO"));
  const std::string channel = sink.get<std::string>("channel", "default");
  const bool allChannels = channel == "default";
  const std::string channelExpression = allChannels ? std::string(".*") : channel;
  const std::string excludeExpression = sink.get<std::string>("filter_channels", allChannels ? "protobuf" : "");

  const auto rules = std::make_shared<const RuleLevels>(ruleLevels_);
  const SinkFilter filter(rules, compileChannelExpression(channelExpression),
                          compileChannelExpression(excludeExpression), level);
  const std::string key =
      sinkKey({console ? "console" : "file", root, fileName, std::to_string(maxSize), std::to_string(maxFiles),
               flush ? "flush" : "", includeThreadId ? "threadid" : "", overwrite ? "overwrite" : "append",
               logLevelName(level), channelExpression, excludeExpression},
              *rules);
  if (console) {
    SharedSinks::instance().acquire(key, backend_->id, filter, [&]() -> boost::shared_ptr<sinks::basic_sink_frontend> {
      auto backend = boost::make_shared<sinks::text_ostream_backend>();
      backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
      backend->auto_flush(flush);
      auto frontend = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
      frontend->set_formatter(LineFormatter(false));
      frontend->set_exception_handler(SinkErrorHandler(filter.broken()));
      return frontend;
    });
    backend_->sinkKeys.push_back(key);
  } else {
    std::string error;
    if (!platform::ensurePrivateDirectory(root, error)) throw LogDirectoryError(error);
    SharedSinks::instance().acquire(key, backend_->id, filter, [&]() -> boost::shared_ptr<sinks::basic_sink_frontend> {
      const std::ios_base::openmode mode =
          std::ios_base::out | (overwrite ? std::ios_base::trunc : std::ios_base::app);
      auto backend = boost::make_shared<sinks::text_file_backend>(
          keywords::file_name = root + "/" + fileName, keywords::rotation_size = static_cast<std::uintmax_t>(maxSize),
          keywords::auto_flush = flush, keywords::open_mode = mode);
      // The directory holds at most maxFiles x maxSize bytes, the file being
      // written included: the collector, which counts only the rotated files
      // (each under maxSize), keeps them to one file fewer. It never deletes
      // the newest rotated file, so with maxFiles 1 the bound is twice
      // maxSize. Computed in 64 bits: the defaults already come close to the
      // 32-bit limit.
      const std::int64_t cap = static_cast<std::int64_t>(maxFiles - 1) * static_cast<std::int64_t>(maxSize);
      backend->set_file_collector(sinks::file::make_collector(
          keywords::target = root, keywords::max_size = static_cast<std::uintmax_t>(cap),
          keywords::min_free_space = 0, keywords::max_files = (std::numeric_limits<std::uintmax_t>::max)()));
      // Files of earlier runs count towards the cap, and "%N" continues after them.
      backend->scan_for_files();
      auto frontend = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
      frontend->set_formatter(LineFormatter(includeThreadId));
      frontend->set_exception_handler(SinkErrorHandler(filter.broken()));
      return frontend;
    });
    backend_->sinkKeys.push_back(key);
    logDirectories_.insert(root);
  }

  if (channelExpression != ".*") {
    nextLevels_.sinkChannelLevels[channelExpression] = level;
  } else {
    nextLevels_.defaultLevel = level;
  }
}

void DefaultLogger::releaseSinks(const std::vector<std::string>& keys) noexcept {
  for (const auto& key : keys) SharedSinks::instance().release(key, backend_->id);
}

bool DefaultLogger::isEnabled(const std::string& channel, LogLevel level) const {
  if (disabled_.load(std::memory_order_relaxed)) return false;
  const Levels& levels = *levels_.load(std::memory_order_acquire);
  if (level < levels.lowest) return false;
  if (level >= levels.highest) return true;
  const auto entry = levels.sinkChannelLevels.find(channel);
  return level >= (entry != levels.sinkChannelLevels.end() ? entry->second : levels.defaultLevel);
}

void DefaultLogger::log(const std::string& channel, LogLevel level, const std::string& message) {
  if (disabled_.load(std::memory_order_relaxed)) return;
  auto& source = backend_->source;
  logging::record record = source.open_record((keywords::severity = level, keywords::channel = channel));
  if (!record) return;
  record.attribute_values().insert(names().message, logging::attributes::make_attribute_value(message));
  source.push_record(std::move(record));
}

void DefaultLogger::onLoggingError(const std::string& error) {
  if (disabled_.exchange(true)) return;
  std::cerr << "Severe error encountered in quabrine logging: " << error << ". Logging is now disabled" << std::endl;
}

}  // namespace agent
}  // namespace zent
