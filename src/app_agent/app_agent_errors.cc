// The transaction error operations of the application agent: six forms,
// each reaching the full form as a virtual call.

#include <string>
#include <vector>

#include "agent/log.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_delegate.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/diagnostics/stack_frame.h"
#include "app_agent/error_registry.h"
#include "app_agent/transactions/business_transaction_context.h"

namespace zent {
namespace agent {

namespace {
// Reports errors on the transaction behind a handle. The shorter overloads fill what their callers
// do not supply with empty text, no frames or code 0, and end in the eleven-parameter form. That
// form finds the context, lets the error registry judge a positive HTTP code, passes the error to
// the context and then asks the host for a process snapshot if the context has a snapshot. The
// form without frames or a code first reads the registry's logger error mode, which can drop the
// error.
const std::string kNoText;
const std::vector<StackFrame> kNoFrames;
constexpr const char* kAddError = "addErrorToTransaction";
}  // namespace

void AppAgent::addErrorToTransaction(TransactionHandle handle, const std::string& keyPrefix,
                                     const std::string& errorName, const std::string& summary,
                                     const std::string& message, const std::string& detailName,
                                     const std::string& detailText, const std::vector<StackFrame>& frames,
                                     std::int32_t httpCode, bool errorSnapshotAllowed, bool nameAsSummary) {
  const auto context = lookupTransaction(handle, kAddError);
  if (!context) return;
  // A copy, because the registry may write another name into it. With a code of 0 or below the
  // registry is not asked and the caller's name is reported unchanged.
  std::string name = errorName;
  if (httpCode > 0) {
    const auto state = appAgentState();
    // The error is dropped only when the code matches and the name comes out empty. With code 404,
    // a match that leaves a name is reported under that name, and no match is reported too, even
    // if the name is empty.
    if (state->errorRegistry().matchHttpCode(httpCode, errorName, name, true) && name.empty()) return;
  }
  context->reportError(keyPrefix, name, summary, message, detailName, detailText, frames, httpCode,
                       errorSnapshotAllowed, nameAsSummary);
  // Checked after reportError, so a snapshot the context has gained by then counts as well.
  if (context->hasSnapshot()) appAgentDelegate().startProcessSnapshot();
}

void AppAgent::addErrorToTransaction(TransactionHandle handle, const std::string& errorName,
                                     const std::string& detailName, const std::string& message,
                                     const std::string& detailText) {
  // Mode 0 drops the error before the handle is looked up. Mode 1 reports it and allows an error
  // snapshot, while any other mode reports it with snapshots disallowed.
  const int mode = appAgentState()->errorRegistry().loggerErrorMode();
  if (mode == 0) return;
  // The full form takes message before detailName, the reverse of this overload's order. All of
  // these are strings, so a swap would still compile.
  addErrorToTransaction(handle, kNoText, errorName, kNoText, message, detailName, detailText, kNoFrames, 0, mode == 1,
                        true);
}

void AppAgent::addErrorToTransaction(TransactionHandle handle, const std::string& keyPrefix,
                                     const std::string& errorName, const std::string& summary,
                                     const std::string& message, const std::string& detailText,
                                     const std::vector<std::vector<StackFrame>>& stackTraces, std::int32_t httpCode,
                                     bool errorSnapshotAllowed) {
  // Only the first stack trace is reported. The check for an empty list is needed because front()
  // on an empty vector is undefined.
  addErrorToTransaction(handle, keyPrefix, errorName, summary, message, kNoText, detailText,
                        stackTraces.empty() ? kNoFrames : stackTraces.front(), httpCode, errorSnapshotAllowed, true);
}

void AppAgent::addErrorToTransaction(TransactionHandle handle, const std::string& errorName,
                                     const std::string& message, const std::vector<StackFrame>& frames,
                                     std::int32_t httpCode, bool errorSnapshotAllowed) {
  addErrorToTransaction(handle, kNoText, errorName, kNoText, message, kNoText, kNoText, frames, httpCode,
                        errorSnapshotAllowed, true);
}

void AppAgent::addErrorToTransaction(TransactionHandle handle, const std::string& errorName,
                                     const std::string& message, std::int32_t httpCode, bool errorSnapshotAllowed,
                                     bool nameAsSummary) {
  addErrorToTransaction(handle, kNoText, errorName, kNoText, message, kNoText, kNoText, kNoFrames, httpCode,
                        errorSnapshotAllowed, nameAsSummary);
}

void AppAgent::addErrorToTransaction(TransactionHandle handle, const std::string& errorName,
                                     const std::string& message, std::int32_t httpCode, bool errorSnapshotAllowed) {
  addErrorToTransaction(handle, errorName, message, httpCode, errorSnapshotAllowed, true);
}

}  // namespace agent
}  // namespace zent
