#pragma once

#include <cstdint>
#include <string>

namespace zent {
namespace agent {

// The analytics sink connection record; an empty host means no sink.
struct AnalyticsInfo {
  std::string host;
  std::int32_t port = 0;
  bool ssl = false;
};

}  // namespace agent
}  // namespace zent
