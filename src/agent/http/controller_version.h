#pragma once

#include <cstdint>
#include <string>

namespace zent {
namespace agent {

class Logger;

namespace http {

// A controller version "major-minor-patch[-hotfix]" parsed into numbers.
// Parsing never fails: problems are logged and leave the defaults (0.0.0).
class ControllerVersion {
 public:
  ControllerVersion(const std::string& version, Logger& logger);

  // Compares major, then minor, then patch; the hotfix plays no part.
  bool isAtLeast(const ControllerVersion& other) const;

  std::int32_t major() const { return major_; }
  std::int32_t minor() const { return minor_; }
  std::int32_t patch() const { return patch_; }
  std::int32_t hotfix() const { return hotfix_; }
  // "major.minor.patch" in decimal; "0.0.0" until parsed.
  const std::string& text() const { return text_; }

 private:
  void parse(const std::string& version);

  Logger* logger_;
  std::int32_t major_ = 0;
  std::int32_t minor_ = 0;
  std::int32_t patch_ = 0;
  std::int32_t hotfix_ = 0;
  std::string text_ = "0.0.0";
};

}  // namespace http
}  // namespace agent
}  // namespace zent
