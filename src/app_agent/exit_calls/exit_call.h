#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/spin_lock.h"
#include "app_agent/object_serial.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/metrics/metric_sources.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/backends/backend_association.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class CallElement;
class RequestSegmentData;
class SnapshotExitCall;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

class Backend;
class ExitCallOwner;
struct StackFrame;

enum class ExitCallKind : std::int32_t { SYNCHRONOUS = 0, ASYNCHRONOUS = 1, ASYNCHRONOUS_IN_PROCESS = 2 };
enum class ExitCallState : std::int32_t { CREATED = 0, STARTED = 1, STOPPED = 2 };

// Where an exit call reads time: start times are system-clock milliseconds
// since the Unix epoch, durations come from a steady clock in nanoseconds.
// Tests inject their own.
struct ExitCallClock {
  std::int64_t (*systemMillis)();
  std::int64_t (*steadyNanos)();
};
extern const ExitCallClock kSystemExitCallClock;

// One outgoing call of a transaction in flight. Its context owns it and
// outlives it; JavaScript knows it by its address. All operations run on the
// JavaScript thread; only the two time overrides are atomic.
//
// Errors: every named error marks the call as failed and is reported to the
// context; the first non-empty filtered message is kept for the snapshot.
// Identifying properties "URL" and "HOST" lose any user information
// ("user:password@") before they reach the key, and "URL" and "QUERY STRING"
// values pass the URL filters.
class ExitCall final : public metrics::ExitCallInfo, public BackendAssociation {
 public:
  using SnapshotExitCall = com::corvanthine::ee::dto::pb::SnapshotExitCall;

  // An outgoing call to a backend (SYNCHRONOUS or ASYNCHRONOUS). category:
  // the caller's text, matched upper-cased.
  ExitCall(ExitCallOwner& owner, ExitCallKind kind, const std::string& exitType, const std::string& exitSubType,
           const std::string& backendName, bool useBackendConfig, const std::string& category, std::int64_t addId,
           const ExitCallClock& clock = kSystemExitCallClock);
  // Asynchronous work inside this process: no backend, key or category.
  ExitCall(ExitCallOwner& owner, std::int64_t addId, const ExitCallClock& clock = kSystemExitCallClock);
  ExitCall(const ExitCall&) = delete;
  ExitCall& operator=(const ExitCall&) = delete;
  ~ExitCall() override;

  // Exit calls made with new live in blocks kept per thread (see
  // agent/kept_blocks.h): a call is past the size the allocator serves from
  // its per-thread cache once a few are in flight.
  static void* operator new(std::size_t bytes);
  static void operator delete(void* block, std::size_t bytes) noexcept;
  // In storage the caller provides, as the global placement form.
  static void* operator new(std::size_t, void* place) noexcept { return place; }
  static void operator delete(void*, void*) noexcept {}

  // Before start.
  void addIdentifyingProperty(const std::string& name, const std::string& value);
  void disableResolution();
  void disableCorrelation() override;
  // Called by the backend registry when the call starts.
  void setBackend(std::shared_ptr<Backend> backend) override;
  const BackendKey& backendKey() const override { return key_; }
  const void* logAddress() const override { return this; }

  // Running.
  void start();
  void stop();
  void overrideStartTime(std::int64_t ms);
  void overrideTimeTaken(std::int64_t ms);
  std::int64_t startTime() const;
  std::int64_t timeTaken() const override;
  void setDetails(const std::string& text);
  void addError(const std::string& keyPrefix, const std::string& name, const std::string& summary,
                const std::string& message, const std::vector<StackFrame>& stackFrames, std::int32_t httpStatusCode,
                bool flag);
  void addSnapshotProperty(const std::string& name, const std::string& value);
  std::string errorName() const;

  // Queries.
  bool hasBackend() const;
  bool isCompleteWithBackend() const;
  std::string destinationText() const override;
  std::string detailString() const;
  bool isStopped() const override { return state_ == ExitCallState::STOPPED; }
  metrics::BackendInfo* backend() const override;

  const std::string& exitType() const { return key_.exitType(); }
  const std::string& exitSubType() const { return key_.exitSubType(); }
  const IdentifyingProperties& identifyingProperties() const { return key_.identifyingProperties(); }
  const std::shared_ptr<Backend>& backendPtr() const { return backend_; }
  std::int32_t category() const { return category_; }
  std::int32_t sequenceNumber() const { return sequenceNumber_; }
  // Never reused in this process (see object_serial.h).
  std::uint64_t serial() const { return serial_; }
  std::int64_t addId() const { return addId_; }
  ExitCallKind kind() const { return kind_; }
  ExitCallState state() const { return state_; }
  bool resolutionDisabled() const { return resolutionDisabled_; }
  bool correlationDisabled() const { return correlationDisabled_; }
  const std::string& outgoingHeader() const { return outgoingHeader_; }
  // What goes out with the call: the outgoing header, or the empty text
  // while correlation is disabled.
  const std::string& headerToSend() const;
  const std::string& errorMessage() const;
  bool hasError() const { return hasError_; }
  const std::string& details() const { return details_; }
  // The call's copy of its context's header, made when first read: once the
  // call started, the context's header as it is now specialised for the
  // call as it is now; before, a plain copy. The call itself keeps only the
  // text and the exit GUID made when it started.
  const CorrelationHeader& correlationHeader() const;
  // The exit GUID of the call's header as it was made when the call started
  // (before, the context's).
  const std::string& exitGuid() const;

  // At the transaction's stop.
  void reportMetrics();
  void toSnapshotExitCall(SnapshotExitCall& record, bool asyncEnd, std::int64_t timeTakenMs = -1) const;
  void addToSnapshotTotals(SnapshotExitCall& record) const;
  bool fillSnapshotExitCall(com::corvanthine::ee::dto::pb::RequestSegmentData& snapshot, bool asyncEnd) const;
  std::int64_t fillCallElement(com::corvanthine::ee::dto::pb::CallElement& element) const;

 private:
  Logger& logger() const;
  void rebuildHeader();

  ExitCallOwner* owner_;
  std::shared_ptr<Backend> backend_;
  BackendKey key_;
  std::int32_t category_;
  std::int32_t sequenceNumber_;
  const std::uint64_t serial_ = nextObjectSerial();
  // Made only when read (tests, diagnostics): the call stays small enough
  // for the allocator's per-thread cache.
  mutable std::unique_ptr<CorrelationHeader> correlationHeader_;
  std::string outgoingHeader_;
  std::string exitGuid_;
  std::string details_;
  std::atomic<std::int64_t> timeTakenOverride_{-1};
  std::atomic<std::int64_t> startTimeOverride_{-1};
  std::int64_t measuredStartTime_ = 0;
  std::int64_t measuredStartNs_ = 0;
  std::int64_t measuredTimeTaken_ = -1;
  std::int64_t addId_;
  // What few calls have: an error message, snapshot properties.
  struct Rare {
    std::string errorMessage;
    std::vector<std::pair<std::string, std::string>> snapshotProperties;
  };
  std::unique_ptr<Rare> rare_;
  ExitCallClock clock_;
  SpinLock detailsLock_;
  ExitCallKind kind_;
  ExitCallState state_ = ExitCallState::CREATED;
  bool resolutionDisabled_ = false;
  bool correlationDisabled_ = false;
  bool hasError_ = false;
  // The outgoing header and exit GUID were made (the call started, or its
  // backend's header was rebuilt).
  bool headerMade_ = false;
};

}  // namespace agent
}  // namespace zent
