#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/logger.h"

namespace zent {
namespace testing {

// A Logger that records every line (channel, level, text). Thread-safe.
// Everything is enabled unless a minimum level is set; it can be told to throw.
class CapturingLogger : public agent::Logger {
 public:
  struct Line {
    std::string channel;
    agent::LogLevel level;
    std::string text;
  };

  void configure(const std::string&) override {}
  bool isEnabled(const std::string&, agent::LogLevel level) const override {
    return static_cast<int>(level) >= static_cast<int>(minLevel_);
  }
  void log(const std::string& channel, agent::LogLevel level, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (throwOnLog_) {
      if (throwOnce_) throwOnLog_ = false;
      throw std::runtime_error(throwText_);
    }
    lines_.push_back({channel, level, message});
  }
  void onLoggingError(const std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
  }

  // The next log call throws (every call, unless once is true).
  void throwOnLog(const std::string& text = "logger failure", bool once = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    throwOnLog_ = true;
    throwOnce_ = once;
    throwText_ = text;
  }
  void setMinLevel(agent::LogLevel level) { minLevel_ = level; }
  void addLogDirectory(const std::string& dir) { logDirectories_.insert(dir); }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    errors_.clear();
  }
  // True when a line with exactly this channel, level and text was logged.
  bool has(const std::string& channel, agent::LogLevel level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.channel == channel && l.level == level && l.text == text) return true;
    return false;
  }
  // True when some line's text contains the fragment.
  bool contains(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.text.find(fragment) != std::string::npos) return true;
    return false;
  }
  std::size_t count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.text == text) ++n;
    return n;
  }
  // The number of lines whose text contains the fragment.
  std::size_t countContaining(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.text.find(fragment) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::vector<std::string> errors_;
  agent::LogLevel minLevel_ = agent::LogLevel::TRACE;
  bool throwOnLog_ = false;
  bool throwOnce_ = true;
  std::string throwText_;
};

}  // namespace testing
}  // namespace zent
