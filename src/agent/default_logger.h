#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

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
// isEnabled and log may be called from any thread once constructed.
class DefaultLogger : public Logger {
 public:
  explicit DefaultLogger(const std::string& configuration);
  // As above, with another directory in place of kDefaultLogRootDirectory for
  // sinks that name none.
  DefaultLogger(const std::string& configuration, const std::string& defaultRootDirectory);
  ~DefaultLogger() override;

  // Applies a configuration; failures are reported on the standard error
  // stream and disable the process-wide logging core. Never throws.
  void configure(const std::string& configuration) override;
  bool isEnabled(const std::string& channel, LogLevel level) const override;
  void log(const std::string& channel, LogLevel level, const std::string& message) override;
  // The first call turns this logger off for good and says so on the
  // standard error stream; later calls do nothing.
  void onLoggingError(const std::string& error) override;

 private:
  struct Backend;  // the Boost.Log source logger and this logger's sinks

  void applyRules(const boost::property_tree::ptree& tree);
  void configureSinks(const boost::property_tree::ptree& tree);
  void addSink(const boost::property_tree::ptree& sink);
  void removeSinks() noexcept;

  std::atomic<bool> disabled_{false};
  std::unique_ptr<Backend> backend_;
  std::unordered_map<std::string, LogLevel> ruleLevels_;
  std::unordered_map<std::string, LogLevel> sinkChannelLevels_;
  LogLevel defaultLevel_ = LogLevel::INFO;
  std::string defaultRootDirectory_;
};

}  // namespace agent
}  // namespace zent
