#include "app_agent/exit_calls/exit_call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "app_agent/backends/backend.h"
#include "app_agent/backends/calling_transaction.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/metrics/backend_metrics.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "app_agent/metrics/metric_category.h"
#include "support/fake_exit_call_owner.h"
#include "support/metric_source_fakes.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {
namespace {

namespace pb = com::corvanthine::ee::dto::pb;
using testing::FakeExitCallOwner;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::int64_t gSystemMs = 0;
std::int64_t gSteadyNs = 0;
std::int64_t fakeSystemMs() { return gSystemMs; }
std::int64_t fakeSteadyNs() { return gSteadyNs; }
const ExitCallClock kFakeClock{fakeSystemMs, fakeSteadyNs};

Pairs pairsOf(const pb::SnapshotExitCall& record) {
  Pairs pairs;
  for (const auto& p : record.properties()) pairs.emplace_back(p.name(), p.value());
  return pairs;
}

// A business transaction's exit-call records, filed by backend.
class RecordingTransaction : public CallingTransaction {
 public:
  void findBackendCalls(const Backend& backend, ExitCallRecordVisitor& visitor) override {
    for (auto& record : records)
      if (&record->backend() == &backend) visitor.visit(*record);
  }
  void recreateBackendCalls(const Backend&) override {}
  void removeBackendCalls(const Backend&) noexcept override {}

  std::vector<std::unique_ptr<metrics::ExitCallMetrics>> records;
};

class ExitCallTest : public ::testing::Test {
 protected:
  ExitCallTest() : state_(logger_), filters_(logger_), owner_(&filters_) {
    gSystemMs = 1700000000000;
    gSteadyNs = 5000000000;
  }

  std::unique_ptr<ExitCall> makeCall(ExitCallKind kind = ExitCallKind::SYNCHRONOUS, const std::string& type = "HTTP",
                                     const std::string& category = "", std::int64_t addId = -1) {
    return std::make_unique<ExitCall>(owner_, kind, type, "sub", "", false, category, addId, kFakeClock);
  }

  // A backend in the state, with controller id 42 unless UNREGISTERED.
  std::shared_ptr<Backend> makeBackend(BackendState backendState) {
    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname("orders-db");
    info->mutable_resolutioninfo()->set_exitpointtype("DB");
    info->mutable_resolutioninfo()->set_exitpointsubtype("postgres");
    auto backend = std::make_shared<Backend>(logger_, state_.metricRegistry(), 1, std::move(info), false);
    if (backendState != BackendState::UNREGISTERED) {
      Backend::UnresolvedBackendCallInfo registered(backend->info());
      registered.mutable_parent()->set_id(42);
      backend->update(registered, backendState);
    }
    return backend;
  }

  const testing::CapturingLogger& log() { return owner_.capturingLogger(); }

  testing::CapturingLogger logger_;
  testing::TestAgentState state_;
  DataFilterSet filters_;
  FakeExitCallOwner owner_;
};

TEST_F(ExitCallTest, ConstructionNumbersCallsAcrossKinds) {
  owner_.count = 0;
  auto first = makeCall(ExitCallKind::SYNCHRONOUS, "DB", "read");
  EXPECT_EQ(first->sequenceNumber(), 1);
  EXPECT_EQ(first->category(), metrics::READ);
  EXPECT_EQ(first->kind(), ExitCallKind::SYNCHRONOUS);
  EXPECT_EQ(first->state(), ExitCallState::CREATED);
  owner_.count = 1;
  ExitCall inProcess(owner_, 17, kFakeClock);
  EXPECT_EQ(inProcess.sequenceNumber(), 2);
  EXPECT_EQ(inProcess.category(), metrics::NUM_METRIC_CATEGORIES);
  EXPECT_EQ(inProcess.exitType(), "");
  EXPECT_EQ(inProcess.addId(), 17);
  owner_.count = 2;
  EXPECT_EQ(makeCall(ExitCallKind::ASYNCHRONOUS, "HTTP", "bogus")->sequenceNumber(), 3);
  EXPECT_EQ(makeCall(ExitCallKind::ASYNCHRONOUS, "HTTP", "bogus")->category(), metrics::NUM_METRIC_CATEGORIES);

  EXPECT_EQ(makeCall(ExitCallKind::SYNCHRONOUS, "HTTP")->errorName(), "HTTP Error");
  EXPECT_EQ(ExitCall(owner_, ExitCallKind::SYNCHRONOUS, "", "redis", "", false, "", -1).errorName(), "redis Error");
  EXPECT_EQ(inProcess.errorName(), "Unknown Error");
}

// Exit calls live in memory kept per thread: the next call made after one
// died (in the same memory) shows nothing of it.
TEST_F(ExitCallTest, NextCallShowsNothingOfTheLastOne) {
  auto first = makeCall(ExitCallKind::SYNCHRONOUS, "DB", "read", 7);
  first->start();
  first->setDetails("select 1");
  first->addError("", "E", "", "boom", {}, 500, false);
  first->addSnapshotProperty("name", "value");
  first->overrideTimeTaken(250);
  first->overrideStartTime(99);
  first->stop();
  ASSERT_TRUE(first->hasError());
  const void* firstAddress = first.get();
  first.reset();

  auto next = makeCall(ExitCallKind::ASYNCHRONOUS, "HTTP");
  EXPECT_EQ(firstAddress, next.get()) << "the memory of the last call is reused";
  EXPECT_EQ(ExitCallState::CREATED, next->state());
  EXPECT_EQ(ExitCallKind::ASYNCHRONOUS, next->kind());
  EXPECT_EQ("HTTP", next->exitType());
  EXPECT_EQ(metrics::NUM_METRIC_CATEGORIES, next->category());
  EXPECT_EQ(-1, next->addId());
  EXPECT_FALSE(next->hasError());
  EXPECT_EQ("", next->errorMessage());
  EXPECT_EQ("", next->details());
  EXPECT_EQ("", next->outgoingHeader());
  EXPECT_EQ(-1, next->timeTaken());
  EXPECT_EQ(0, next->startTime());
  EXPECT_FALSE(next->hasBackend());
  pb::SnapshotExitCall record;
  next->toSnapshotExitCall(record, false, 5);
  for (const auto& pair : pairsOf(record)) EXPECT_NE("name", pair.first) << "a snapshot property of the last call";
}

TEST_F(ExitCallTest, StartStopAndTimeOverrides) {
  auto call = makeCall();
  call->stop();
  EXPECT_EQ(call->state(), ExitCallState::CREATED);
  EXPECT_EQ(call->timeTaken(), -1);
  EXPECT_FALSE(call->isStopped());

  call->start();
  EXPECT_EQ(call->state(), ExitCallState::STARTED);
  EXPECT_EQ(call->startTime(), 1700000000000);
  EXPECT_EQ(owner_.headerRequests, 1);
  EXPECT_EQ(call->outgoingHeader(), "outgoing");
  gSystemMs -= 3600000;  // a system clock step does not change durations
  gSteadyNs += 12900000;
  call->stop();
  EXPECT_EQ(call->state(), ExitCallState::STOPPED);
  EXPECT_EQ(call->timeTaken(), 12);
  call->stop();
  EXPECT_EQ(call->timeTaken(), 12);

  call->overrideTimeTaken(250);
  call->overrideStartTime(99);
  EXPECT_EQ(call->timeTaken(), 250);
  EXPECT_EQ(call->startTime(), 99);
  EXPECT_TRUE(log().contains("Overriding time taken for exit call " + hexId(call.get()) + " to 250"));
  EXPECT_TRUE(log().contains("Overriding start time for exit call " + hexId(call.get()) + " to 99"));
  call->overrideTimeTaken(-1);
  call->overrideStartTime(-1);
  EXPECT_EQ(call->timeTaken(), 12);
  EXPECT_EQ(call->startTime(), 1700000000000);

  // Start again: restarted clock, header built again.
  call->start();
  EXPECT_EQ(call->state(), ExitCallState::STARTED);
  EXPECT_EQ(owner_.headerRequests, 2);
}

TEST_F(ExitCallTest, HeaderRebuildNeedsAValidBackend) {
  auto call = makeCall();
  call->disableResolution();
  call->disableCorrelation();
  EXPECT_TRUE(call->resolutionDisabled());
  EXPECT_TRUE(call->correlationDisabled());
  EXPECT_EQ(owner_.headerRequests, 0);
  EXPECT_EQ(call->outgoingHeader(), "");

  call->setBackend(makeBackend(BackendState::INVALID));
  call->disableCorrelation();
  EXPECT_EQ(owner_.headerRequests, 0);
  call->setBackend(makeBackend(BackendState::UNREGISTERED));
  call->disableResolution();
  EXPECT_EQ(owner_.headerRequests, 1);
  EXPECT_EQ(call->outgoingHeader(), "outgoing");

  // Started with correlation off: the header is built, nothing is sent.
  call->start();
  EXPECT_EQ(owner_.headerRequests, 2);
  EXPECT_EQ(call->headerToSend(), "");
  auto open = makeCall();
  open->start();
  EXPECT_EQ(open->headerToSend(), "outgoing");
}

TEST_F(ExitCallTest, DetailsAreCleanedByType) {
  ASSERT_TRUE(filters_.reset(R"({"urlFilters":[{"segment":"1","matchPattern":"users","paramPattern":"token"}]})"));
  struct Case {
    const char* type;
    const char* rawSql;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"DB", "0", "SELECT * FROM T WHERE id = 42", "select * from t where id = ?"},
      {"db", "0", "SELECT * FROM T WHERE id = 42", "select * from t where id = ?"},
      {"DB", "1", "SELECT * FROM T WHERE id = 42", "SELECT * FROM T WHERE id = 42"},
      {"HTTP", "0", "/users/7?token=abc&x=1", "/****/7?token=****&x=1"},
      {"DB", "1", "/users/7?token=abc", "/****/7?token=****"},
  };
  for (const Case& c : cases) {
    owner_.properties.updateProperty("capture-raw-sql", c.rawSql);
    owner_.capturingLogger().clear();
    auto call = makeCall(ExitCallKind::SYNCHRONOUS, c.type);
    call->setDetails(c.text);
    EXPECT_EQ(call->details(), c.expected) << c.type << " " << c.text;
    EXPECT_EQ(call->detailString(), c.expected);
    EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG,
                          "Setting details for exit call " + hexId(call.get()) + " to " + c.expected));
  }
}

TEST_F(ExitCallTest, ErrorsAreNamedFilteredAndReported) {
  ASSERT_TRUE(filters_.reset(R"({"messageFilters":[{"messageType":"throwable","matchPattern":"card"}]})"));
  struct Case {
    const char* name;
    std::int32_t code;
    const char* reported;
  };
  for (const Case& c : {Case{"HTTP Error", 404, "HTTP Error 404"}, Case{"HTTP Error", 500, "HTTP Error Other"},
                        Case{"HTTP Error", 0, "HTTP Error Other"}, Case{"http error", 404, "http error"},
                        Case{"Timeout", 404, "Timeout"}}) {
    owner_.errors.clear();
    auto call = makeCall();
    call->addError("", c.name, "", "boom", {}, c.code, false);
    ASSERT_EQ(owner_.errors.size(), 1u);
    EXPECT_EQ(owner_.errors[0].name, c.reported);
    EXPECT_EQ(owner_.errors[0].httpStatusCode, c.code);
    EXPECT_TRUE(owner_.errors[0].fromExitCall);
    EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG,
                          "Exit call " + hexId(call.get()) + " has error with name \"" + c.reported +
                              "\" message \"boom\" code " + std::to_string(c.code)));
  }

  owner_.errors.clear();
  auto call = makeCall();
  call->addError("", "", "", "ignored", {}, 0, false);
  EXPECT_TRUE(owner_.errors.empty());
  EXPECT_FALSE(call->hasError());

  // An empty message marks the error; the first non-empty one is kept.
  call->addError("", "First", "", "", {}, 0, false);
  EXPECT_TRUE(call->hasError());
  EXPECT_EQ(call->errorMessage(), "");
  call->addError("pfx", "Second", "sum", "card 1234", {StackFrame{"C", "m", "f.js", 3}}, 0, true);
  call->addError("", "Third", "", "third", {}, 0, false);
  EXPECT_EQ(call->errorMessage(), "****");
  ASSERT_EQ(owner_.errors.size(), 3u);
  EXPECT_EQ(owner_.errors[1].keyPrefix, "pfx");
  EXPECT_EQ(owner_.errors[1].summary, "sum");
  EXPECT_EQ(owner_.errors[1].message, "****");
  EXPECT_EQ(owner_.errors[1].stackFrames.size(), 1u);
  EXPECT_TRUE(owner_.errors[1].flag);
  EXPECT_EQ(owner_.errors[1].errorClass, "");
}

TEST_F(ExitCallTest, IdentifyingPropertiesAreCleanedAndRefusedAfterABackend) {
  ASSERT_TRUE(filters_.reset(R"({"urlFilters":[{"segment":"1","matchPattern":"","paramPattern":"token"}]})"));
  auto call = makeCall();
  call->addIdentifyingProperty("url", "http://user:secret@api.example.com:8080/users?token=abc");
  call->addIdentifyingProperty("Host", "user:secret@api.example.com");
  call->addIdentifyingProperty("QUERY STRING", "token=abc&page=2");
  call->addIdentifyingProperty("Vendor", "user:x@y");
  const IdentifyingProperties& properties = call->identifyingProperties();
  std::string text;
  for (const auto& p : properties) text += p.name + "=" + p.value + ";";
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
  EXPECT_NE(text.find("HOST=api.example.com;"), std::string::npos) << text;
  EXPECT_NE(text.find("QUERY STRING=token=****&page=2;"), std::string::npos) << text;
  EXPECT_NE(text.find("VENDOR=user:x@y;"), std::string::npos) << text;

  call->setBackend(makeBackend(BackendState::INVALID));
  call->addIdentifyingProperty("PORT", "1");
  call->setBackend(makeBackend(BackendState::REGISTERED));
  call->addIdentifyingProperty("DATABASE", "x");
  text.clear();
  for (const auto& p : properties) text += p.name + ";";
  EXPECT_NE(text.find("PORT;"), std::string::npos) << text;
  EXPECT_EQ(text.find("DATABASE;"), std::string::npos) << text;
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG,
                        "Invalid to add identifying property to an exit call after it has a backend"));
}

TEST_F(ExitCallTest, UserInformationLeavesOnlyTheAuthorityOfHostAndUrl) {
  struct Case {
    const char* name;
    const char* value;
    const char* stored;
  };
  const Case cases[] = {
      {"host", "u:p@h", "h"},
      {"HOST", "h", "h"},
      {"Host", "@h", "h"},
      {"HOST", "h@", ""},
      {"HOST", "", ""},
      {"HOST", "a@b@c/d@e", "c/d@e"},
      {"HOST", "h/p@q", "h/p@q"},
      {"HOST", "h?x@y", "h?x@y"},
      {"HOST", "h#x@y", "h#x@y"},
      {"url", "http://u@h/p", "http://h/p"},
      {"URL", "ftp://@", "ftp://"},
      {"URL", "u@h://x", "u@h://x"},
      {"URL", "/@x", "/@x"},
      {"URL", "@/x", "/x"},
      {"PORT", "u@h", "u@h"},
      {"X-HOST", "u@h", "u@h"},
  };
  for (const Case& c : cases) {
    auto call = makeCall();
    call->addIdentifyingProperty(c.name, c.value);
    const IdentifyingProperties& properties = call->identifyingProperties();
    ASSERT_EQ(properties.size(), 1u) << c.name;
    EXPECT_EQ((*properties.begin()).value, c.stored) << c.name << " " << c.value;
  }
  // Categories match in either letter case.
  EXPECT_EQ(makeCall(ExitCallKind::SYNCHRONOUS, "HTTP", "read")->category(), metrics::READ);
  EXPECT_EQ(makeCall(ExitCallKind::SYNCHRONOUS, "HTTP", "Read_Write")->category(), metrics::READ_WRITE);
  EXPECT_EQ(makeCall(ExitCallKind::SYNCHRONOUS, "HTTP", "misc ")->category(), metrics::NUM_METRIC_CATEGORIES);
}

TEST_F(ExitCallTest, DetailStringAndCompletenessByKindAndBackend) {
  struct Case {
    ExitCallKind kind;
    int backend;  // -1 none, else a BackendState
    const char* detail;
    bool complete;
    const char* destination;
  };
  const int kNone = -1, kUnreg = 0, kReg = 2, kInvalid = 4;
  const Case cases[] = {
      {ExitCallKind::SYNCHRONOUS, kNone, "", false, ""},
      {ExitCallKind::SYNCHRONOUS, kUnreg, "", false, ""},
      {ExitCallKind::SYNCHRONOUS, kReg, "orders-db", true, "{[UNRESOLVED][42]}"},
      {ExitCallKind::SYNCHRONOUS, kInvalid, "", false, ""},
      {ExitCallKind::ASYNCHRONOUS, kNone, "Asynchronous activity identified", false, ""},
      {ExitCallKind::ASYNCHRONOUS, kReg, "orders-db", true, "{[UNRESOLVED][42]}"},
      {ExitCallKind::ASYNCHRONOUS_IN_PROCESS, kNone, "Asynchronous activity identified", true, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ExitCall> call = c.kind == ExitCallKind::ASYNCHRONOUS_IN_PROCESS
                                         ? std::make_unique<ExitCall>(owner_, -1, kFakeClock)
                                         : makeCall(c.kind);
    if (c.backend != kNone) call->setBackend(makeBackend(static_cast<BackendState>(c.backend)));
    EXPECT_FALSE(call->isCompleteWithBackend());
    call->start();
    call->stop();
    const std::string what = std::to_string(static_cast<int>(c.kind)) + "/" + std::to_string(c.backend);
    EXPECT_EQ(call->detailString(), c.detail) << what;
    EXPECT_EQ(call->isCompleteWithBackend(), c.complete) << what;
    EXPECT_EQ(call->destinationText(), c.destination) << what;
    EXPECT_EQ(call->hasBackend(), c.backend == kUnreg || c.backend == kReg) << what;
  }
}

TEST_F(ExitCallTest, SnapshotRecords) {
  owner_.identity.componentId = 77;
  {
    auto call = makeCall(ExitCallKind::SYNCHRONOUS, "DB");
    call->setBackend(makeBackend(BackendState::REGISTERED));
    call->addSnapshotProperty("b", "2");
    call->addSnapshotProperty("a", "1");
    call->addSnapshotProperty("b", "2");
    call->start();
    gSteadyNs += 30000000;
    call->stop();
    call->addError("", "E", "", "bad", {}, 0, false);
    pb::SnapshotExitCall record;
    call->toSnapshotExitCall(record, false);
    EXPECT_EQ(record.type(), "DB");
    EXPECT_EQ(record.exitpointname(), "postgres");
    EXPECT_EQ(record.tocomponentid(), "{[UNRESOLVED][42]}");
    EXPECT_EQ(record.timetakeninmillis(), 30);
    EXPECT_EQ(record.count(), 1);
    EXPECT_EQ(pairsOf(record), (Pairs{{"Start Time", "1700000000000"}, {"b", "2"}, {"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(record.detailstring(), "orders-db");
    EXPECT_EQ(record.errorcount(), 1);
    EXPECT_EQ(record.errordetails(), "bad");
    EXPECT_EQ(record.snapshotsequencecounter(), "1|1");  // the double's specialised exit GUID
    EXPECT_FALSE(record.has_customexitpointid());
    EXPECT_FALSE(record.has_timestamp());

    pb::SnapshotExitCall overridden;
    call->toSnapshotExitCall(overridden, false, 0);
    EXPECT_EQ(overridden.timetakeninmillis(), 0);

    call->addToSnapshotTotals(record);
    EXPECT_EQ(record.timetakeninmillis(), 60);
    EXPECT_EQ(record.count(), 2);
    EXPECT_EQ(record.errorcount(), 2);

    pb::RequestSegmentData snapshot;
    EXPECT_TRUE(call->fillSnapshotExitCall(snapshot, false));
    EXPECT_EQ(snapshot.snapshotexitcalls_size(), 1);
    pb::CallElement element;
    EXPECT_EQ(call->fillCallElement(element), 30);
    EXPECT_EQ(element.exitcalls_size(), 1);
    EXPECT_EQ(element.timespentinmillisec(), 30);
  }
  {
    auto call = makeCall(ExitCallKind::ASYNCHRONOUS, "HTTP");
    call->setBackend(makeBackend(BackendState::REGISTERED));
    call->addSnapshotProperty("k", "v");
    pb::SnapshotExitCall start, end;
    call->toSnapshotExitCall(start, false);
    call->toSnapshotExitCall(end, true);
    EXPECT_EQ(pairsOf(start), (Pairs{{"Start Time", "0"}, {"Asynchronous", "Yes"}, {"ExitName", "AsyncStart"}, {"k", "v"}}));
    EXPECT_EQ(pairsOf(end), (Pairs{{"Start Time", "0"}, {"Asynchronous", "Yes"}, {"ExitName", "AsyncEnd"}, {"k", "v"}}));
    EXPECT_FALSE(start.has_errorcount());
  }
  {
    ExitCall call(owner_, 5, kFakeClock);
    call.start();
    call.stop();
    pb::SnapshotExitCall record;
    call.toSnapshotExitCall(record, true);
    EXPECT_EQ(record.tocomponentid(), "77");
    EXPECT_FALSE(record.has_type());
    EXPECT_FALSE(record.has_exitpointname());
    EXPECT_EQ(pairsOf(record),
              (Pairs{{"Start Time", "1700000000000"}, {"Asynchronous", "Yes"}, {"ExitName", "AsyncEnd"}}));
  }
  {
    // Not complete: left out of snapshots and call elements, time still set.
    auto call = makeCall();
    call->setBackend(makeBackend(BackendState::UNREGISTERED));
    call->start();
    gSteadyNs += 4000000;
    call->stop();
    pb::RequestSegmentData snapshot;
    EXPECT_FALSE(call->fillSnapshotExitCall(snapshot, false));
    pb::CallElement element;
    EXPECT_EQ(call->fillCallElement(element), 4);
    EXPECT_EQ(element.exitcalls_size(), 0);
    EXPECT_EQ(element.timespentinmillisec(), 4);
  }
}

TEST_F(ExitCallTest, ReportMetricsRecordsOnTheBackendAndTheMatchingRecords) {
  std::shared_ptr<Backend> backend = makeBackend(BackendState::REGISTERED);
  std::shared_ptr<Backend> other = makeBackend(BackendState::REGISTERED);
  testing::FakeBusinessTransaction bt(state_.metricRegistry(), 5);
  const std::vector<metrics::MetricPathHop> chain = {{"c1", "d1", "HTTP", {}}};
  const std::vector<metrics::MetricPathHop> otherChain = {{"c2", "d1", "HTTP", {}}};
  RecordingTransaction transaction;
  auto add = [&](std::int32_t category, const std::vector<metrics::MetricPathHop>& hops, std::int64_t addId,
                 Backend& b) {
    transaction.records.push_back(std::make_unique<metrics::ExitCallMetrics>(category, b, bt, hops, true, addId));
    return transaction.records.back().get();
  };
  metrics::ExitCallMetrics* any = add(metrics::NUM_METRIC_CATEGORIES, chain, 9, *backend);
  metrics::ExitCallMetrics* same = add(metrics::WRITE, chain, 9, *backend);
  metrics::ExitCallMetrics* otherCategory = add(metrics::READ, chain, 9, *backend);
  metrics::ExitCallMetrics* otherAdd = add(metrics::WRITE, chain, -1, *backend);
  metrics::ExitCallMetrics* otherHops = add(metrics::WRITE, otherChain, 9, *backend);
  metrics::ExitCallMetrics* otherBackend = add(metrics::WRITE, chain, 9, *other);
  owner_.transaction = &transaction;
  owner_.chain = chain;

  auto call = makeCall(ExitCallKind::SYNCHRONOUS, "DB", "write", 9);
  call->setBackend(backend);
  call->reportMetrics();  // not stopped: nothing
  EXPECT_EQ(any->callCount(), 0);
  call->start();
  gSteadyNs += 8000000;
  call->stop();
  call->addError("", "E", "", "", {}, 0, false);  // empty message, still an error
  call->reportMetrics();

  EXPECT_EQ(any->callCount(), 1);
  EXPECT_EQ(any->errorCount(), 1);
  EXPECT_EQ(same->callCount(), 1);
  EXPECT_EQ(same->errorCount(), 1);
  for (metrics::ExitCallMetrics* skipped : {otherCategory, otherAdd, otherHops, otherBackend}) {
    EXPECT_EQ(skipped->callCount(), 0);
    EXPECT_EQ(skipped->errorCount(), 0);
  }
  ASSERT_NE(backend->metricsFor(metrics::WRITE), nullptr);
  EXPECT_EQ(backend->metricsFor(metrics::WRITE)->callCount(), 1);
  EXPECT_EQ(backend->metricsFor(metrics::WRITE)->errorCount(), 1);

  // Without a valid backend nothing is recorded.
  auto invalid = makeCall(ExitCallKind::SYNCHRONOUS, "DB", "write", 9);
  invalid->setBackend(makeBackend(BackendState::INVALID));
  invalid->start();
  invalid->stop();
  invalid->reportMetrics();
  EXPECT_EQ(same->callCount(), 1);
}

}  // namespace
}  // namespace agent
}  // namespace zent
