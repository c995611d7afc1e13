#pragma once

// Helpers over the property pairs of a snapshot's exit-call records.

#include <cstdint>
#include <string>

namespace google {
namespace protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace zentrovalis {
namespace pb {
namespace Common {
class NameValuePair;
}  // namespace Common
}  // namespace pb
}  // namespace zentrovalis

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class SnapshotExitCall;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

// Append one pair to the record's properties: "Start Time" with the
// milliseconds in decimal; "Asynchronous" "Yes" then "ExitName" "AsyncStart"
// (respectively "AsyncEnd"); any name and value.
void addStartTimeProperty(com::corvanthine::ee::dto::pb::SnapshotExitCall& record, std::int64_t startTimeMs);
void addAsyncStartProperty(com::corvanthine::ee::dto::pb::SnapshotExitCall& record);
void addAsyncEndProperty(com::corvanthine::ee::dto::pb::SnapshotExitCall& record);
void addExitCallProperty(com::corvanthine::ee::dto::pb::SnapshotExitCall& record, const std::string& name,
                         const std::string& value);

// True when some pair is exactly "ExitName" = "AsyncEnd": the record ends an
// asynchronous call.
bool hasAsyncEndProperty(const google::protobuf::RepeatedPtrField<zentrovalis::pb::Common::NameValuePair>& properties);

}  // namespace agent
}  // namespace zent
