/*
 * Names and holds the metrics of one business transaction's calls to one backend. The path starts
 * with the transaction, may repeat the incoming exit chain, and ends with this tier's own exit
 * call unless the chain already ends with it. The destination text made here also serves the tier
 * metrics, so both write a backend the same way after "|To:".
 */
#include "app_agent/metrics/exit_call_metrics.h"

#include "agent/metrics/metric_registry.h"
#include "agent/node_identity.h"

namespace zent {
namespace agent {
namespace metrics {

namespace {
const std::string kUnresolvedFormat = "{[UNRESOLVED][%1%]}";
const std::string kComponentFormat = "%1%";
const std::string kApplicationFormat = "App:%1%";
const std::string kExternalApplicationFormat = "ExApp:%1%";
}  // namespace

std::string exitCallDestination(const BackendInfo& backend) {
  return backend.destination(kUnresolvedFormat, kComponentFormat, kApplicationFormat, kExternalApplicationFormat);
}

ExitCallMetrics::ExitCallMetrics(std::int32_t category, BackendInfo& backend,
                                 BusinessTransactionInfo& businessTransaction,
                                 const std::vector<MetricPathHop>& exitChain, bool includeChain, std::int64_t addId)
    : AppAgentMetrics(backend.metricRegistry()),
      category_(category),
      backend_(&backend),
      businessTransaction_(&businessTransaction),
      exitChain_(exitChain),
      includeChain_(includeChain),
      addId_(addId) {}

ExitCallMetrics::~ExitCallMetrics() { unregisterIfRegistered(); }

bool ExitCallMetrics::canRegister() {
  // Both sides must have their ids and the backend a name, since the path is built from them at
  // registration.
  return backend_->hasBackendId() && businessTransaction_->hasBtId() && !exitCallDestination(*backend_).empty();
}

void ExitCallMetrics::writePath(std::string& out) const {
  out += "BTM|BTs|BT:";
  appendNumber(out, businessTransaction_->getId());
  // Stays true when the chain is left out, so this tier's component is still written below.
  bool everyHopLeadsOn = true;
  if (includeChain_) everyHopLeadsOn = appendExitChain(out, exitChain_);

  const std::string destination = exitCallDestination(*backend_);
  const std::string exitType = backend_->effectiveExitType();
  // Kept as text because the hops store their component as a string, and the two are compared
  // below.
  const std::string componentId = std::to_string(registry().nodeIdentity().componentId);

  // A chain that already ends with this tier's call to this backend names it.
  if (includeChain_ && !exitChain_.empty()) {
    const MetricPathHop& last = exitChain_.back();
    // A hop without thread tasks counts as -1, the same value addId_ has for none, so the two can
    // be compared directly.
    const std::int64_t lastThreadTaskId = last.threadTaskIds.empty() ? -1 : last.threadTaskIds.back();
    // If component 7 calls 9 over HTTP and the chain already ends in "|Component:7|Exit
    // Call:HTTP|To:9", going on would write that part twice. A different thread task makes it a
    // separate call, which is added.
    if (last.component == componentId && last.exitType == exitType && last.destination == destination &&
        lastThreadTaskId == addId_) {
      return;
    }
  }
  // After a chain with a hop that names no exit call, the component is left out and the exit call
  // follows the chain directly.
  if (everyHopLeadsOn) {
    out += "|Component:";
    out += componentId;
  }
  if (addId_ != -1) {
    out += "|Th:";
    appendNumber(out, addId_);
  }
  out += "|Exit Call:";
  out += exitType;
  out += "|To:";
  out += destination;
}

void ExitCallMetrics::writeNamePrefix(std::string& out) const { appendCategoryNamePrefix(out, category_); }

}  // namespace metrics
}  // namespace agent
}  // namespace zent
