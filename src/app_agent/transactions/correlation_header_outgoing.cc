// The outgoing side of the correlation header: what this tier writes into the
// header it sends downstream.

#include <string>

#include "app_agent/transactions/correlation_header.h"

namespace zent {
namespace agent {

namespace {

const std::string kTs = "ts";
const std::string kNoTxDetect = "notxdetect";
const std::string kDebug = "debug";
const std::string kBtId = "btid";

// Written in this order, each only when its value is non-empty.
const std::string kLeadingKeys[] = {"appId", "ctrlguid", "acctguid", "ts"};
const std::string kNamedTransactionKeys[] = {"btname", "bttype", "btcomp"};
const std::string kTrailingKeys[] = {"snapenable", "devmodeenabled", "donotresolve", "guid",     "exitguid",
                                     "unresolvedexitid", "cidfrom", "etypeorder", "esubtype", "cidto",
                                     "tcop", "tcip"};

// A continuing header's text is a few hundred bytes.
constexpr std::size_t kTypicalOutgoingBytes = 512;

class PairWriter {
 public:
  explicit PairWriter(std::string& out) : out_(&out) {}

  void write(const std::string& key, const std::string& value) {
    if (!out_->empty()) out_->push_back('*');
    out_->append(key);
    out_->push_back('=');
    out_->append(value);
  }

 private:
  std::string* out_;
};

}  // namespace

void CorrelationHeader::resetKeepingTimestamp() {
  std::string timestamp;
  auto it = pairs_.find(kTs);
  if (it != pairs_.end()) timestamp = std::move(it->second);
  pairs_.clear();
  if (!timestamp.empty()) pairs_.emplace(kTs, std::move(timestamp));
  exitChain_.clear();
  exitGuid_.clear();
  exitGuidCached_ = false;
  unresolvedExitId_ = 0;
  sameApp_ = false;
  crossApp_ = false;
  doNotResolve_ = false;
  threadCorrelation_ = false;
}

std::string CorrelationHeader::toString() const {
  std::string out;
  out.reserve(kTypicalOutgoingBytes);
  PairWriter writer(out);
  const auto writeIfSet = [&](const std::string& key) {
    const std::string& value = getValue(key);
    if (!value.empty()) writer.write(key, value);
  };

  if (pairs_.count(kNoTxDetect) != 0) {
    writeIfSet(kNoTxDetect);
    writeIfSet(kDebug);
  } else {
    for (const auto& key : kLeadingKeys) writeIfSet(key);
    if (!getValue(kBtId).empty()) {
      writeIfSet(kBtId);
    } else {
      for (const auto& key : kNamedTransactionKeys) writeIfSet(key);
      writer.write("mctype", "auto");
      writer.write("mcvalue", "");
    }
    for (const auto& key : kTrailingKeys) writeIfSet(key);
  }
  if (out.empty()) out = "notxdetect=true";
  return out;
}

}  // namespace agent
}  // namespace zent
