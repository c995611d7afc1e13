#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "agent/logger.h"

namespace zent {
namespace agent {

// Directory of the log files when a sink names none.
inline const std::string kDefaultLogRootDirectory = "/tmp/zent";
// File name pattern when a sink names none; "%N" is the file counter.
inline const std::string kDefaultLogFilePattern = "zent_agent_%Y_%m_%d__%H_%M_%S.%N.log";

// The logger of the library: configured from a JSON text, it writes through
// the process-wide Boost.Log core to size-rotated files or to the standard
// error stream.
//
// The configuration:
//   {"rules":    [{"name": channel, "level": level}, ...],
//    "logfiles": [{"max_size", "max_files", "root_directory", "filename",
//                  "flush", "include_threadid", "mode", "outputType",
//                  "level", "channel", "filter_channels"}, ...]}
// Without "logfiles" one default file sink takes every channel but
// "protobuf" at INFO.
//
// isEnabled answers from the sink levels recorded per channel expression
// (exact text) or the level of the last ".*" sink; the sinks themselves filter
// by their own expressions and by the rule levels, so the two can disagree.
//
// A "max_size" or "max_files" of 0 or less is refused with a warning on the
// "agent" channel and its default is used.
//
// Loggers whose configurations make the same sink (same settings, same rule
// levels) share it: one open file and one scan of its directory for any
// number of them; each line still goes to the sink once, and only to the
// sinks of the logger that wrote it. A shared sink goes with its last logger.
//
// No configuration and no failure changes the process-wide core itself: a
// sink that fails to write a record is switched off (for each logger that
// shares it) and says so on the standard error stream; an exception from the
// core goes to the logger that logged, and onLoggingError turns it off.
//
// isEnabled and log may be called from any thread once constructed, also
// while configure runs on another: configure builds a new level table and
// publishes it whole, so that isEnabled reads a table that never changes
// under it, without a lock.
class DefaultLogger : public Logger {
 public:
  explicit DefaultLogger(const std::string& configuration);
  // As above, with another directory in place of kDefaultLogRootDirectory for
  // sinks that name none.
  DefaultLogger(const std::string& configuration, const std::string& defaultRootDirectory);
  ~DefaultLogger() override;

  // Applies a configuration. A failure is reported on the standard error
  // stream and turns this logger off (its sinks go, isEnabled answers false)
  // until a configuration applies; the other loggers of the process go on.
  // Never throws.
  void configure(const std::string& configuration) override;
  bool isEnabled(const std::string& channel, LogLevel level) const override;
  void log(const std::string& channel, LogLevel level, const std::string& message) override;
  // The first call turns this logger off for good and says so on the
  // standard error stream; later calls do nothing.
  void onLoggingError(const std::string& error) override;

 private:
  struct Backend;  // the Boost.Log source logger and the keys of this logger's sinks

  // What isEnabled reads: the sink levels per channel expression and the
  // default level. Immutable once published.
  struct Levels {
    std::unordered_map<std::string, LogLevel> sinkChannelLevels;
    LogLevel defaultLevel = LogLevel::INFO;
    // The lowest and the highest of defaultLevel and the channel levels,
    // set when the table is published: a level below lowest is off on every
    // channel and one at or above highest on every channel, so isEnabled
    // looks a channel up only for a level between them.
    LogLevel lowest = LogLevel::INFO;
    LogLevel highest = LogLevel::INFO;
    // After a failed configuration: every level is off.
    bool off = false;
  };

  void applyRules(const boost::property_tree::ptree& tree);
  void configureSinks(const boost::property_tree::ptree& tree);
  void addSink(const boost::property_tree::ptree& sink);
  // Takes this logger off the shared sinks with these keys.
  void releaseSinks(const std::vector<std::string>& keys) noexcept;
  // Makes the levels built so far the ones isEnabled reads, or, with off,
  // a table that enables nothing.
  void publishLevels(bool off = false);

  std::atomic<bool> disabled_{false};
  std::unique_ptr<Backend> backend_;
  // One configuration at a time; isEnabled and log never take it.
  std::mutex configureMutex_;
  // Under configureMutex_: the rule levels, the levels being built and the
  // setting warnings of the configuration being applied.
  std::unordered_map<std::string, LogLevel> ruleLevels_;
  Levels nextLevels_;
  std::vector<std::string> settingWarnings_;
  // The published table. A reader may still hold a table that was replaced,
  // so every table published stays until the logger goes (a configuration is
  // applied a handful of times in a process's life, and one equal to the
  // current table is not published again).
  std::atomic<const Levels*> levels_{nullptr};
  std::vector<std::unique_ptr<const Levels>> publishedLevels_;
  std::string defaultRootDirectory_;
};

}  // namespace agent
}  // namespace zent
