#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/http/proxy_info.h"

namespace zent {
namespace agent {

// The controller connection record; copied by value into each transport.
struct ControllerInfo {
  std::string host;
  std::int32_t port = 0;
  bool ssl = false;  // "https" when set
  std::string accountName;  // user name "corvanthine-agent@<accountName>"
  std::string accountKey;   // the password; never logged
  std::string certificateFile;
  std::string certificateDir;
  std::shared_ptr<ProxyInfo> proxy;  // empty when no proxy is configured
};

}  // namespace agent
}  // namespace zent
