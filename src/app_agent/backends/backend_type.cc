/*
 * Maps an exit type name to its enum value by exact, case-sensitive comparison, so "db" gives
 * OTHER, as does a name not listed; callers get no separate sign of an unknown type.
 */
#include "app_agent/backends/backend_type.h"

namespace zent {
namespace agent {

BackendType backendTypeOf(const std::string& exitType) {
  if (exitType == "DB") return BackendType::DB;
  if (exitType == "CACHE") return BackendType::CACHE;
  if (exitType == "HTTP") return BackendType::HTTP;
  if (exitType == "JMS") return BackendType::JMS;
  if (exitType == "WEBSPHERE_MQ") return BackendType::WEBSPHERE_MQ;
  if (exitType == "RABBITMQ") return BackendType::RABBITMQ;
  if (exitType == "DOTNETMessaging") return BackendType::DOTNETMessaging;
  if (exitType == "CUSTOM") return BackendType::CUSTOM;
  return BackendType::OTHER;
}

}  // namespace agent
}  // namespace zent
