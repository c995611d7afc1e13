#pragma once

// One error reported on a transaction in flight, as its context keeps it
// until the stop turns it into diagnostics.

#include <cstdint>
#include <string>
#include <vector>

#include "app_agent/diagnostics/stack_frame.h"

namespace zent {
namespace agent {

struct TransactionErrorRecord {
  // Key prefix of the error's diagnostic; empty: keyed by the name.
  std::string keyPrefix;
  std::string name;  // never empty
  // Diagnostic summary; always set when keyPrefix is.
  std::string summary;
  // The message after the sensitive-data filter for thrown errors.
  std::string message;
  // Empty: no stack trace (none given, or dropped).
  std::vector<StackFrame> stackTrace;
  // 0 when none.
  std::int32_t httpStatusCode = 0;
  // Counts in the error metrics and may start an error snapshot.
  bool countsAsError = true;
  // Without key prefix and stack trace: the summary is the name (true) or the
  // message (false).
  bool nameAsSummary = false;
  // The error-detail entry sent with the snapshot.
  std::string detailName;
  std::string detailText;

  bool hasStackTrace() const { return !stackTrace.empty(); }
};

}  // namespace agent
}  // namespace zent
