#pragma once

#include "agent/constants.h"

namespace zent {
namespace agent {

// The kind of a transaction snapshot, as admitted and counted by the
// snapshot overflow handler. A context stores the kind it was admitted with,
// so that its destructor can count the snapshot out.
enum class SnapshotKind : int {
  BT_SNAPSHOT_NONE = 0,         // the context collects no snapshot
  BT_SNAPSHOT_ORIGINATING = 1,  // the transaction originates on this node
  BT_SNAPSHOT_CONTINUING = 2,   // it continues one an upstream tier started
  BT_SNAPSHOT_ERROR = 3,        // forced by an error reported on the transaction
};

// The kind's name for log lines (the table of agent/constants.h); "" for a
// value outside it.
inline const char* snapshotKindName(SnapshotKind kind) {
  const int value = static_cast<int>(kind);
  return value >= 0 && value < kNumSnapshotKinds ? kSnapshotKindNames[value] : "";
}

}  // namespace agent
}  // namespace zent
