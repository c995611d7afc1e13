#pragma once

// The classification of an exit type text: the four types that the
// controller's identification rules name, the messaging types that are
// identified by all their properties, and everything else.

#include <cstdint>
#include <string>

namespace zent {
namespace agent {

enum class BackendType : std::int32_t {
  DB = 0,
  CACHE = 1,
  HTTP = 2,
  JMS = 3,
  WEBSPHERE_MQ = 4,
  RABBITMQ = 5,
  DOTNETMessaging = 6,
  CUSTOM = 7,
  OTHER = 8,  // any other text
};

// Compares the whole text, case-sensitively: "http" is OTHER.
BackendType backendTypeOf(const std::string& exitType);

// DB, CACHE, HTTP and JMS are identified by rules; the others by all their
// identifying properties.
inline bool isRuleIdentified(BackendType type) { return static_cast<std::int32_t>(type) < 4; }

}  // namespace agent
}  // namespace zent
