#pragma once

#include <cstdint>
#include <string>

namespace zent {
namespace agent {

// HTTP proxy settings, shared by the controller connection record. An empty
// text means that the value is not given.
struct ProxyInfo {
  ProxyInfo() = default;
  ProxyInfo(std::string hostName, std::int32_t portNumber, std::string user, std::string pass)
      : host(std::move(hostName)), port(portNumber), userName(std::move(user)), password(std::move(pass)) {}

  std::string host;
  std::int32_t port = 0;
  std::string userName;
  std::string password;
};

}  // namespace agent
}  // namespace zent
