#pragma once

// The loopback stand-in's controller and analytics endpoints as the agent's
// transport is given them.

#include <string>

#include "agent/http/analytics_info.h"
#include "agent/http/controller_info.h"

namespace zent {
namespace testing {

inline agent::ControllerInfo loopbackControllerInfo(int port,
                                                    const std::string& accountKey = "transport-password") {
  agent::ControllerInfo info;
  info.host = "127.0.0.1";
  info.port = port;
  info.accountName = "acme";
  info.accountKey = accountKey;
  return info;
}

inline agent::AnalyticsInfo loopbackAnalyticsInfo(int port) {
  agent::AnalyticsInfo info;
  info.host = "127.0.0.1";
  info.port = port;
  return info;
}

}  // namespace testing
}  // namespace zent
