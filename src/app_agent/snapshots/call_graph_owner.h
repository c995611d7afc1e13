#pragma once

// What a call graph reads of the transaction context that builds it. The
// context implements this; the call graph holds it without owning it.

#include <cstdint>

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class CallElement;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

class Logger;

class CallGraphOwner {
 public:
  virtual ~CallGraphOwner() = default;

  // The context's logger.
  virtual Logger& logger() const = 0;

  // Finds the context's first exit call (newest first) with this sequence
  // number; when there is one, appends a record to the element's exit calls
  // and fills it as that exit call describes itself in a snapshot, with the
  // given time override (negative: its own time). False when there is none.
  virtual bool appendExitCallRecord(std::int32_t sequenceNumber, std::int32_t timeTakenMs,
                                    com::corvanthine::ee::dto::pb::CallElement& element) const = 0;
};

}  // namespace agent
}  // namespace zent
