#pragma once

#include <cstdint>
#include <string>

namespace zent {
namespace agent {

class BusinessTransactionContext;

// What the slow-request timer needs of a transaction in flight; the
// transaction context implements it. The timer holds targets weakly and calls
// them on the scheduler thread: logIdentity and requestSlowSnapshot must be
// safe there while the JavaScript thread uses the context.
class SlowRequestTarget {
 public:
  virtual ~SlowRequestTarget() = default;

  // The business transaction's slow threshold in ms, captured when the
  // context was bound to it; 0 before (such a context is never queued).
  virtual std::int64_t slowThreshold() const = 0;
  // Milliseconds since the Unix epoch: the caller-set start time when there
  // is one, else the measured one.
  virtual std::int64_t getStartTime() const = 0;
  // How log lines show the context (its address).
  virtual std::string logIdentity() const = 0;
  // Starts an in-flight slow snapshot when the context collects none yet and
  // the snapshot admission agrees; true when one started.
  virtual bool requestSlowSnapshot() = 0;
  // The context the delegate's slowSnapshotStarted is told about.
  virtual BusinessTransactionContext* businessTransactionContext() = 0;
};

}  // namespace agent
}  // namespace zent
