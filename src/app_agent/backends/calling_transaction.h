#pragma once

// What a backend asks of the business transactions that call it. Each such
// transaction keeps exit-call records (ExitCallMetrics) filed under the
// backend; the backend lists the transaction (Backend::addTransaction) and,
// through this interface, has the records registered when its registration
// state changes, rebuilt when it starts fresh metrics, and erased when it is
// destroyed. A transaction that goes away before a backend it calls takes
// itself off that backend's list (Backend::removeTransaction). The business
// transaction implements this interface. JavaScript thread only.

#include <type_traits>

namespace zent {
namespace agent {

namespace metrics {
class ExitCallMetrics;
}  // namespace metrics

class Backend;

// Receives the records of one backend, one at a time.
class ExitCallRecordVisitor {
 public:
  virtual void visit(metrics::ExitCallMetrics& record) = 0;

 protected:
  ~ExitCallRecordVisitor() = default;
};

class CallingTransaction {
 public:
  virtual ~CallingTransaction() = default;

  // Hands every record filed under the backend to the visitor, in the
  // transaction's order, allocating nothing; none when there is none. The
  // visitor must not add or remove records.
  // None of the three operations adds or removes the transaction on the
  // backend's list, except that removeBackendCalls may take it off.
  virtual void findBackendCalls(const Backend& backend, ExitCallRecordVisitor& visitor) = 0;
  // Replaces every record of the backend by a new, unregistered one with the
  // same category, chain, local-call flag and ADD id. The backend asks only
  // transactions that keep at least one record for it.
  virtual void recreateBackendCalls(const Backend& backend) = 0;
  // Erases every record of the backend; nothing when there is none. Called
  // from the backend's destructor, before the backend lets go of anything the
  // records read.
  virtual void removeBackendCalls(const Backend& backend) noexcept = 0;
};

// Visits the records of the backend with any callable taking an
// ExitCallMetrics&, without allocating.
template <typename Visit>
void forEachBackendCall(CallingTransaction& transaction, const Backend& backend, Visit&& visit) {
  using Fn = std::remove_reference_t<Visit>;
  struct Adapter final : ExitCallRecordVisitor {
    explicit Adapter(Fn& v) : visit_(&v) {}
    void visit(metrics::ExitCallMetrics& record) override { (*visit_)(record); }
    Fn* visit_;
  };
  Adapter adapter(visit);
  transaction.findBackendCalls(backend, adapter);
}

}  // namespace agent
}  // namespace zent
