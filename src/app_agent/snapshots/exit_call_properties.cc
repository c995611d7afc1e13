/*
 * Appends name and value pairs to a snapshot's exit-call record and recognises the pair that marks
 * the end of an asynchronous call. The start time and both asynchronous markers go through one
 * helper, which appends without looking for an existing name, so a repeated call leaves duplicate
 * pairs.
 */
#include "app_agent/snapshots/exit_call_properties.h"

#include "Common.pb.h"
#include "TransactionMonitor.pb.h"

namespace zent {
namespace agent {

void addExitCallProperty(com::corvanthine::ee::dto::pb::SnapshotExitCall& record, const std::string& name,
                         const std::string& value) {
  auto* pair = record.add_properties();
  pair->set_name(name);
  pair->set_value(value);
}

void addStartTimeProperty(com::corvanthine::ee::dto::pb::SnapshotExitCall& record, std::int64_t startTimeMs) {
  addExitCallProperty(record, "Start Time", std::to_string(startTimeMs));
}

void addAsyncStartProperty(com::corvanthine::ee::dto::pb::SnapshotExitCall& record) {
  addExitCallProperty(record, "Asynchronous", "Yes");
  addExitCallProperty(record, "ExitName", "AsyncStart");
}

void addAsyncEndProperty(com::corvanthine::ee::dto::pb::SnapshotExitCall& record) {
  addExitCallProperty(record, "Asynchronous", "Yes");
  addExitCallProperty(record, "ExitName", "AsyncEnd");
}

// Name and value must match within the same pair, letter case included; an empty list gives false.
bool hasAsyncEndProperty(const google::protobuf::RepeatedPtrField<zentrovalis::pb::Common::NameValuePair>& properties) {
  for (const auto& pair : properties) {
    if (pair.name() == "ExitName" && pair.value() == "AsyncEnd") return true;
  }
  return false;
}

}  // namespace agent
}  // namespace zent
