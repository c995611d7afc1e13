#pragma once

// Conversion of the snapshots that the JavaScript agent builds (process
// snapshots, transaction call graphs) into the controller's messages.
// JavaScript thread only; no state between calls.

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app_agent/snapshots/snapshot_payload.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class ProcessSnapshotData;
class DotnetTransactionSnapshotDataWrapper;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

class Logger;

// Bounds that keep a number from JavaScript from sizing anything: the array
// walks of one conversion visit at most kSnapshotElementLimit elements in
// all (arrays that share their elements count each visit); a child count is
// cut to kSnapshotCallElementLimit, and one conversion makes at most
// kSnapshotChildTotalLimit placeholder children. Each cut is logged once per
// conversion at WARN.
constexpr std::int64_t kSnapshotElementLimit = 100000;
constexpr std::int32_t kSnapshotCallElementLimit = 5000;
constexpr std::int64_t kSnapshotChildTotalLimit = 100000;
// Beside them one byte budget per conversion for the texts copied into the
// message (a JavaScript string shared by many elements is copied once per
// element): every copy draws on it, the text that meets its end is cut and
// the texts after it stay empty, logged once per conversion at WARN. As
// large as the largest transaction payload the agent sends: no real snapshot
// comes near it.
constexpr std::size_t kSnapshotTextByteLimit = kMaxSnapshotPayloadBytes;

// The process snapshot message of a JavaScript process snapshot object.
// Null after the first failed read or check, whose JavaScript error is then
// pending.
std::unique_ptr<com::corvanthine::ee::dto::pb::ProcessSnapshotData> convertProcessSnapshot(napi_env env,
                                                                                            napi_value snapshot,
                                                                                            Logger& logger);

// The transaction snapshot message of a JavaScript transaction snapshot
// object (its "callGraph" and "processSnapshotGUIDs"). Null after the first
// failed read or check, whose JavaScript error is then pending.
std::unique_ptr<com::corvanthine::ee::dto::pb::DotnetTransactionSnapshotDataWrapper> convertTransactionSnapshot(
    napi_env env, napi_value snapshot, Logger& logger);

}  // namespace agent
}  // namespace zent
