/*
 * Stores HTTP data, user data and error records on a transaction context. HTTP values are
 * rewritten by the data filters before they are kept, while a filtered user data name drops its
 * entry altogether. The records that reportError builds carry an already filtered message, so they
 * are only queued here, under the lock taken for the list and its count.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "agent/bounded_regex.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/transactions/business_transaction_context.h"

namespace zent {
namespace agent {

void BusinessTransactionContext::addAnalyticsHttpData(AnalyticsHttpData data) {
  const DataFilterSet& filters = dataFilters();
  // One budget for the regular expressions of all the values.
  const RegexOperation searches = filters.openOperation();
  data.url = filters.filterUrl(data.url);
  for (auto& cookie : data.cookies) cookie.second = filters.filterCookie(cookie.first, cookie.second);
  for (auto& header : data.headers) header.second = filters.filterHeader(header.first, header.second);
  for (auto& param : data.parameters) param.second = filters.filterParam(param.first, param.second);
  // Replaced only once every filter has run, so a failing filter leaves the
  // earlier data in place.
  analyticsHttpData_ = std::move(data);
}

void BusinessTransactionContext::clearAnalyticsHttpData() {
  static const std::string kEmpty;
  analyticsHttpData_.url = dataFilters().filterUrl(kEmpty);
  analyticsHttpData_.principal.clear();
  analyticsHttpData_.sessionId.clear();
  analyticsHttpData_.sessionObjects.clear();
  analyticsHttpData_.uriPathSegments.clear();
  analyticsHttpData_.cookies.clear();
  analyticsHttpData_.headers.clear();
  analyticsHttpData_.parameters.clear();
}

void BusinessTransactionContext::addAnalyticsUserData(const std::string& name, AnalyticsUserDataValue value) {
  // A filtered name leaves the map untouched; otherwise a repeated name overwrites its earlier
  // value.
  if (dataFilters().isUserDataFiltered(name)) return;
  analyticsUserData_[name] = std::move(value);
}

void BusinessTransactionContext::addErrorRecord(TransactionErrorRecord record) {
  std::lock_guard<std::mutex> lock(errorsMutex_);
  errors_.push_front(std::move(record));
  // The count stops at 4294967295 instead of wrapping to 0; the list still takes the record,
  // newest first.
  if (errorCount_ != std::numeric_limits<std::uint32_t>::max()) ++errorCount_;
}

}  // namespace agent
}  // namespace zent
