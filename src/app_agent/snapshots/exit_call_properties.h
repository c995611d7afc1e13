#pragma once

// Helpers over the property pairs of a snapshot's exit-call records.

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

namespace zent {
namespace agent {

// True when some pair is exactly "ExitName" = "AsyncEnd": the record ends an
// asynchronous call.
bool hasAsyncEndProperty(const google::protobuf::RepeatedPtrField<zentrovalis::pb::Common::NameValuePair>& properties);

}  // namespace agent
}  // namespace zent
