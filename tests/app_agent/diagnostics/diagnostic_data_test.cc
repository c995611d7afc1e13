/*
 * Drives DiagnosticData objects through the steps of registration and reads their predicates back,
 * then checks stack trace details, error lists and metric containers. A step taken in the wrong
 * state does not throw: it writes an assertion report to the log, and the tests compare those
 * reports by condition text. The fixture supplies the agent state whose metric registry each item
 * needs, along with the logger that collects the reports. Valid sequences must therefore leave no
 * report, and faulty ones exactly the expected one.
 */
#include "app_agent/diagnostics/diagnostic_data.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentObjectsRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "app_agent/metrics/diagnostic_metric.h"
#include "support/capturing_logger.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

class DiagnosticDataTest : public ::testing::Test {
 protected:
  // An empty name falls back to the key, so most tests pass the key alone. The item takes
  // ownership of the trace.
  std::unique_ptr<DiagnosticData> make(const std::string& key, std::int32_t type = kDiagnosticTypeError,
                                       std::unique_ptr<StackTrace> trace = nullptr, const std::string& name = "") {
    return std::make_unique<DiagnosticData>(state_.metricRegistry(), key, name.empty() ? key : name, "", std::move(trace),
                                            type, false);
  }
  // Builds the record a controller would answer with. The sign of the id matters: in these tests a
  // record with id -1 leaves the item blacklisted.
  static std::unique_ptr<RegisteredDiagnostic> record(std::int64_t id) {
    auto r = std::make_unique<RegisteredDiagnostic>();
    r->set_id(id);
    r->set_name("n");
    return r;
  }
  // Consistency reports written since the last clear, by condition.
  std::vector<std::string> reports() const {
    std::vector<std::string> conditions;
    for (const auto& line : logger_.lines()) {
      const auto start = line.text.find("Assertion \"");
      if (start == std::string::npos) continue;
      const auto end = line.text.find("\" failed at ");
      // 11 is the length of the marker up to and including its opening quote, so 'Assertion "(dto
      // != nullptr)" failed at ' yields "(dto != nullptr)".
      conditions.push_back(line.text.substr(start + 11, end - start - 11));
    }
    return conditions;
  }

  // Declared before state_, which is constructed from it.
  CapturingLogger logger_;
  testing::TestAgentState state_{logger_};
};

TEST_F(DiagnosticDataTest, StatesAndPredicates) {
  // reach brings a new item into the state under test; the flags are the expected predicates in
  // the order in which they are checked below.
  struct Row {
    const char* name;
    std::function<void(DiagnosticData&)> reach;
    bool unregistered, queued, sent, registered, blacklisted, controllerLimited, processed;
  };
  const Row rows[] = {
      {"new", [](DiagnosticData&) {}, true, false, false, false, false, false, false},
      {"queued", [](DiagnosticData& d) { d.markQueuedForRegistration(); }, false, true, false, false, false, false,
       false},
      {"sent twice",
       [](DiagnosticData& d) {
         // Sending again from the sent state is allowed, so the second call changes nothing and
         // reports nothing.
         d.markQueuedForRegistration();
         d.markSentToController();
         d.markSentToController();
       },
       false, false, true, false, false, false, false},
      {"registered",
       [](DiagnosticData& d) {
         d.markQueuedForRegistration();
         d.markSentToController();
         d.setDto(record(5));
         d.markRegistered();
       },
       false, false, false, true, false, false, true},
      {"refused while sent",
       [](DiagnosticData& d) {
         // The negative record alone makes the item blacklisted and processed, while it still
         // counts as sent: the predicates are not mutually exclusive.
         d.markQueuedForRegistration();
         d.markSentToController();
         d.setDto(record(-1));
       },
       false, false, true, false, true, false, true},
      {"unanswered",
       [](DiagnosticData& d) {
         // With no answer there is no record, and markBlacklisted moves the item out of the sent
         // state, unlike a refusal through setDto.
         d.markQueuedForRegistration();
         d.markSentToController();
         d.markBlacklisted();
       },
       false, false, false, false, true, false, true},
      {"controller-limited while queued",
       [](DiagnosticData& d) {
         // The queued state survives the limit, so an item can be queued and processed at once;
         // code that walks a queue cannot take queued to mean undecided.
         d.markQueuedForRegistration();
         d.markControllerLimited();
       },
       false, true, false, false, true, true, true},
      {"agent-limited", [](DiagnosticData& d) { d.markAgentLimited(); }, false, false, false, false, false, false, true},
      {"agent-limited released",
       [](DiagnosticData& d) {
         // Releasing the agent's limit makes the item unregistered again, ready for a new attempt,
         // and no longer processed.
         d.markAgentLimited();
         d.clearAgentLimited();
       },
       true, false, false, false, false, false, false},
      {"blacklist-limited", [](DiagnosticData& d) { d.markBlacklistLimited(); }, false, false, false, false, false,
       false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    logger_.clear();
    auto item = make("K");
    r.reach(*item);
    EXPECT_EQ(r.unregistered, item->unregistered());
    EXPECT_EQ(r.queued, item->queuedForRegistration());
    EXPECT_EQ(r.sent, item->sentToControllerForRegistration());
    EXPECT_EQ(r.registered, item->isRegistered());
    EXPECT_EQ(r.blacklisted, item->blacklisted());
    EXPECT_EQ(r.controllerLimited, item->controllerLimited());
    EXPECT_EQ(r.processed, item->isProcessed());
    // Shows that each path above is a legal order of calls, not merely one that ends in the right
    // state.
    EXPECT_TRUE(reports().empty());
  }
  auto limited = make("K");
  // The limit is stored as a record made by the item itself, with id -3 and the item's own name.
  limited->markControllerLimited();
  EXPECT_EQ(-3, limited->dto()->id());
  EXPECT_EQ("K", limited->dto()->name());
  // True even for the negative id: it tells that a record is present, not that the controller
  // accepted the item.
  EXPECT_TRUE(limited->hasRegisteredId());
  EXPECT_EQ(-3, limited->registeredId());
}

TEST_F(DiagnosticDataTest, PreconditionTexts) {
  struct Row {
    const char* name;
    std::function<void(DiagnosticData&)> act;
    // Texts of the failed conditions in the order reported, compared whole, so rewording a
    // condition in the class breaks its row.
    std::vector<std::string> conditions;
  };
  // In rows with several calls the earlier ones are legal setup and only the last one is reported.
  // "limit a refused item" fails because markControllerLimited stores a record of its own and the
  // refusal has already filled that place.
  const Row rows[] = {
      {"agent-limit twice", [](DiagnosticData& d) { d.markAgentLimited(); d.markAgentLimited(); }, {"(unregistered())"}},
      {"release unlimited", [](DiagnosticData& d) { d.clearAgentLimited(); }, {"(agentLimited())"}},
      {"blacklist-limit a sent item",
       [](DiagnosticData& d) { d.markQueuedForRegistration(); d.markSentToController(); d.markBlacklistLimited(); },
       {"(unregistered() || queuedForRegistration())"}},
      {"send unqueued", [](DiagnosticData& d) { d.markSentToController(); },
       {"(queuedForRegistration() || sentToControllerForRegistration())"}},
      {"blacklist unsent", [](DiagnosticData& d) { d.markBlacklisted(); }, {"(sentToControllerForRegistration())"}},
      {"two records", [](DiagnosticData& d) { d.setDto(record(1)); d.setDto(record(2)); }, {"(dto_ == nullptr)"}},
      {"no record", [](DiagnosticData& d) { d.setDto(nullptr); }, {"(dto != nullptr)"}},
      {"empty summary", [](DiagnosticData& d) { d.setSummary(""); }, {"(!summary.empty())"}},
      {"two summaries", [](DiagnosticData& d) { d.setSummary("a"); d.setSummary("b"); }, {"(summary_.empty())"}},
      {"two traces",
       [](DiagnosticData& d) {
         d.setStackTrace(std::make_unique<StackTrace>());
         d.setStackTrace(std::make_unique<StackTrace>());
       },
       {"(stackTrace_ == nullptr)"}},
      {"limit a refused item", [](DiagnosticData& d) { d.setDto(record(-1)); d.markControllerLimited(); },
       {"(dto_ == nullptr)"}},
      {"details without trace",
       [](DiagnosticData& d) {
         // Without a trace the call reports and returns, leaving the entry's details unset instead
         // of holding an empty list.
         com::corvanthine::ee::dto::pb::ApplicationDiagnosticData entry;
         d.fillStackTraceDetails(entry);
         EXPECT_FALSE(entry.has_details());
       },
       {"(stackTrace)"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    logger_.clear();
    auto item = make("K");
    r.act(*item);
    EXPECT_EQ(r.conditions, reports());
  }
  auto item = make("K");
  item->setDto(record(1));
  item->setDto(record(2));
  EXPECT_EQ(1, item->controllerId());  // the first record stays
}

TEST_F(DiagnosticDataTest, KeyHasTraceHash) {
  struct Row {
    // The hash is the decimal text after the last colon, as "a:b:4294967295" shows, and all of
    // that text must be digits: "E:12x" does not match 12.
    const char* key;
    std::uint32_t hash;
    bool expected;
  } rows[] = {
      {"E:123", 123, true},   {"E:123", 124, false},       {"a:b:4294967295", 4294967295u, true},
      {"E:", 0, false},       {"E", 0, false},             {"E:12x", 12, false},
      {"E:-1", 1, false},     {"E:0", 0, true},            {"E:99999999999999999999999999", 0, false},
      {"E:4294967296", 0, false}, {"", 0, false},
  };
  // Missing digits are not read as 0, so "E:" fails where "E:0" succeeds. Values past 32 bits do
  // not wrap either: 4294967296 would become 0 and match wrongly.
  for (const auto& r : rows) {
    EXPECT_EQ(r.expected, make(r.key, kDiagnosticTypeStackTrace)->keyHasTraceHash(r.hash)) << r.key;
  }
}

TEST_F(DiagnosticDataTest, StackTraceDetails) {
  // Key and name differ on purpose: the class name expected below is the name without its trailing
  // colon, not the key with its hash.
  auto item = make("TypeError:77", kDiagnosticTypeStackTrace,
                   std::make_unique<StackTrace>(std::vector<StackFrame>{{"A", "b", "c.js", 3}, {"", "", "", -1}}),
                   "TypeError:");
  com::corvanthine::ee::dto::pb::ApplicationDiagnosticData entry;
  item->fillStackTraceDetails(entry);
  com::corvanthine::ee::dto::pb::ZVThrowableList list;
  // details holds a serialised list message, so it has to be parsed before its contents can be
  // checked.
  ASSERT_TRUE(list.ParseFromString(entry.details()));
  ASSERT_EQ(1, list.zvthrowablelist_size());
  const auto& throwable = list.zvthrowablelist(0);
  EXPECT_EQ("TypeError", throwable.classname());
  ASSERT_EQ(2, throwable.zvstacktraceelements_size());
  EXPECT_EQ("b", throwable.zvstacktraceelements(0).methodname());
  EXPECT_EQ("c.js", throwable.zvstacktraceelements(0).filename());
  // The frame with no names and line -1 is passed on as it is, neither dropped nor corrected.
  EXPECT_EQ(-1, throwable.zvstacktraceelements(1).linenumber());
}

TEST_F(DiagnosticDataTest, ErrorDetailList) {
  ErrorDetailList list;
  list.add("E", "m", "s");
  list.add("E", "m", "s");
  list.add("E", "m", "t");
  // count rises with every add, while details keeps only distinct entries: three calls, two of
  // them equal, give 3 and 2.
  EXPECT_EQ(3, list.count);
  ASSERT_EQ(2u, list.details.size());
  // The third entry differs in its stack text alone, which is enough to be kept apart.
  EXPECT_EQ("t", list.details[1].stackText);
}

TEST_F(DiagnosticDataTest, MetricContainerByType) {
  auto tracked = make("Klass", kDiagnosticTypeTrackedObject);
  // The item's type picks the container class when the item is made; an error item gets one that
  // is not a TrackedObjectMetrics.
  EXPECT_NE(nullptr, dynamic_cast<metrics::TrackedObjectMetrics*>(&tracked->metrics()));
  auto error = make("E");
  EXPECT_EQ(nullptr, dynamic_cast<metrics::TrackedObjectMetrics*>(&error->metrics()));
  // The container refers back to the very item that owns it, so the addresses are compared, not
  // the contents.
  EXPECT_EQ(error.get(), &error->metrics().item());
  EXPECT_EQ(DiagnosticDataType::ERROR, error->diagnosticType());
  // No record has been set yet, in contrast to the limited item in StatesAndPredicates.
  EXPECT_FALSE(error->hasRegisteredId());
  EXPECT_EQ("STACK_TRACE", diagnosticTypeName(kDiagnosticTypeStackTrace));
  // A number that stands for no type gives an empty name instead of failing.
  EXPECT_EQ("", diagnosticTypeName(0));
}

}  // namespace
}  // namespace agent
}  // namespace zent
