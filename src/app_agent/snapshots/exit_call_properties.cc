#include "app_agent/snapshots/exit_call_properties.h"

#include "Common.pb.h"

namespace zent {
namespace agent {

bool hasAsyncEndProperty(const google::protobuf::RepeatedPtrField<zentrovalis::pb::Common::NameValuePair>& properties) {
  for (const auto& pair : properties) {
    if (pair.name() == "ExitName" && pair.value() == "AsyncEnd") return true;
  }
  return false;
}

}  // namespace agent
}  // namespace zent
