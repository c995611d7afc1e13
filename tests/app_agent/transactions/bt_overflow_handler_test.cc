/*
 * Tests how dropped business transactions are counted per name and type, reported as one event per
 * window, and logged. The handler collects drops until reportOverflows turns them into an event in
 * the state's registry, clears them and opens the next window; the tests read the event back
 * through events() and details(). The transaction logger keeps separate counts, which a report
 * writes out but does not reset. Both sides cap the number of keys they hold, and the tests walk
 * across each cap.
 */
#include "app_agent/transactions/bt_overflow_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "ProtocolBufferPrimitives.pb.h"
#include "agent/event_registry.h"
#include "agent/log.h"
#include "app_agent/transactions/business_transaction_logger.h"
#include "support/capturing_logger.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::TestAgentState;
namespace pb = zentrovalis::pb::Agent;

// Has to match the time at which TestAgentState's clock starts: the first test expects its window
// to open at kT0 although the handler is built before any setNow.
constexpr std::int64_t kT0 = 1700000000000;
const std::string kWeb = "NODEJS_WEB";

DroppedTransactionKey key(const std::string& name, const std::string& type = "NODEJS_WEB") { return {name, type}; }

// The handler as the registry builds it: on a real agent state, beside the
// registry's transaction logger, owned by the state's list of handlers.
class BTOverflowHandlerTest : public ::testing::Test {
 protected:
  BTOverflowHandlerTest() {
    state_.setInitialConfigUpdateReceived(true);
    // The state takes ownership, so handler_ is only a borrowed pointer that is valid as long as
    // state_ lives. The downcast relies on addOverflowHandler returning the object it was given.
    handler_ = static_cast<BTOverflowHandler*>(
        state_.addOverflowHandler(std::make_unique<BTOverflowHandler>(state_, "NODEJS_WEB", transactionLogger_)));
  }

  // Reading also clears the registry, so a second call returns only events added since the first.
  // The events are copied out because the message ends with this call.
  std::vector<AgentEventData> events() {
    ProtocolBufferAgentEventData message;
    state_.eventRegistry().fillEventData(message);
    state_.eventRegistry().clearReportedEvents();
    return {message.agentedlist().begin(), message.agentedlist().end()};
  }

  // Each value is itself a serialized StringPB and has to be parsed a second time. The map sorts
  // its keys and would hide a repeated one, so order and entry count must be checked on the raw
  // event.
  static std::map<std::string, std::string> details(const AgentEventData& event) {
    std::map<std::string, std::string> result;
    for (const auto& entry : event.eventdetails().entry()) {
      com::corvanthine::ee::rest::controller::proto::request::StringPB text;
      EXPECT_TRUE(text.ParseFromString(entry.value()));
      result[entry.key()] = text.entry();
    }
    return result;
  }

  // Must stay the first member, because the state and the transaction logger are both constructed
  // with it.
  CapturingLogger logger_;
  TestAgentState state_{logger_};
  BusinessTransactionLogger transactionLogger_{logger_};
  BTOverflowHandler* handler_ = nullptr;
};

TEST_F(BTOverflowHandlerTest, WindowEventCarriesTypeAndCountPerName) {
  state_.setNow(kT0 + 1000);
  for (int i = 0; i < 3; ++i) handler_->recordDroppedTransaction("checkout", kWeb);
  handler_->recordDroppedTransaction("browse", "NODEJS_OTHER");
  // The line carries the key's running total, which is 3 after the third drop.
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Overflow unmonitored transaction [checkout], count [3]"));

  state_.setNow(kT0 + 60000);
  state_.reportOverflows();  // as the agent's overflow report does
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].notificationseverity(), "WARN");
  EXPECT_EQ(sent[0].type(), "AGENT_DIAGNOSTICS");
  EXPECT_EQ(sent[0].summary(), "OVERFLOW_BT");
  EXPECT_EQ(sent[0].subtype(), "OVERFLOW_BT");
  EXPECT_EQ(sent[0].timestamp(), kT0);  // the window opened when the handler was built
  EXPECT_EQ(sent[0].endtime(), kT0 + 60000);
  EXPECT_EQ(details(sent[0]), (std::map<std::string, std::string>{{"browse", "NODEJS_OTHER;1"},
                                                                    {"checkout", "NODEJS_WEB;3"}}));
  // Checked on the raw entries, since the map from details() is sorted whatever the event's order
  // was.
  ASSERT_EQ(sent[0].eventdetails().entry_size(), 2);
  EXPECT_EQ(sent[0].eventdetails().entry(0).key(), "browse");  // ascending names
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Reporting dropped transactions to the controller"));
  EXPECT_EQ(handler_->droppedTransactionCount(), 0u);
  EXPECT_EQ(handler_->windowStart(), kT0 + 60000);

  // The next window starts empty.
  state_.setNow(kT0 + 120000);
  handler_->recordDroppedTransaction("checkout", kWeb);
  state_.reportOverflows();
  const auto next = events();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].timestamp(), kT0 + 60000);
  EXPECT_EQ(details(next[0]), (std::map<std::string, std::string>{{"checkout", "NODEJS_WEB;1"}}));
}

TEST_F(BTOverflowHandlerTest, TheEventCarriesTheControllerSkewOnce) {
  state_.controllerSession().timeSkew = 250;
  // This report has no drops to send; it replaces the window start taken before the skew was set
  // with a skewed one.
  handler_->reportOverflows();  // the window now starts at kT0 + 250
  handler_->recordDroppedTransaction("checkout", kWeb);
  state_.setNow(kT0 + 60000);
  handler_->reportOverflows();
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  // A skew applied again at sending would give kT0 + 500 here and kT0 + 60500 for the end.
  EXPECT_EQ(sent[0].timestamp(), kT0 + 250);
  EXPECT_EQ(sent[0].endtime(), kT0 + 60250);
}

TEST_F(BTOverflowHandlerTest, EmptyWindowSendsNothingButMovesItsStart) {
  state_.setNow(kT0 + 5000);
  logger_.clear();  // the state's own start-up lines
  handler_->reportOverflows();
  EXPECT_TRUE(logger_.lines().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(handler_->windowStart(), kT0 + 5000);
}

TEST_F(BTOverflowHandlerTest, FiftyKeysThenEverythingGoesToTheLimitKey) {
  for (std::size_t i = 1; i <= BTOverflowHandler::kMaxDroppedKeys; ++i) {
    handler_->recordDroppedTransaction("t" + std::to_string(i), kWeb);
  }
  // Once 50 keys are held, even a drop of a held key goes to the limit key. It ends at 3, for t51,
  // t1 and t52, while t1 stays at 1.
  handler_->recordDroppedTransaction("t51", kWeb);  // a new key
  handler_->recordDroppedTransaction("t1", kWeb);   // a held key
  handler_->recordDroppedTransaction("t52", kWeb);
  // The limit key is held in addition to the 50 ordinary ones.
  EXPECT_EQ(handler_->droppedTransactionCount(), 51u);
  EXPECT_EQ(handler_->overflowLimitKey(), key("Overflow Limit Reached"));

  handler_->reportOverflows();
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  const auto d = details(sent[0]);
  EXPECT_EQ(d.size(), 51u);
  EXPECT_EQ(d.at("t50"), "NODEJS_WEB;1");
  EXPECT_EQ(d.at("t1"), "NODEJS_WEB;1");
  EXPECT_EQ(d.at("Overflow Limit Reached"), "NODEJS_WEB;3");
  EXPECT_EQ(d.count("t51"), 0u);
}

// The handler holds two keys here, but event details are keyed by name alone, so one entry
// replaces the other. Which one remains is left open, hence the two accepted values.
TEST_F(BTOverflowHandlerTest, EqualNamesOfTwoTypesCollapseToOneDetail) {
  handler_->recordDroppedTransaction("same", "NODEJS_WEB");
  handler_->recordDroppedTransaction("same", "NODEJS_OTHER");
  handler_->recordDroppedTransaction("same", "NODEJS_OTHER");
  handler_->reportOverflows();
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  const auto d = details(sent[0]);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d.at("same") == "NODEJS_WEB;1" || d.at("same") == "NODEJS_OTHER;2") << d.at("same");
}

TEST_F(BTOverflowHandlerTest, FullEventWindowStillLogsAndClears) {
  // Fills the registry to its cap, so that the handler's own event finds no room.
  for (std::uint64_t i = 0; i < EventRegistry::kMaxEventsPerWindow; ++i) {
    state_.eventRegistry().addEvent(pb::INFO, pb::AGENT_EVENT, "filler");
  }
  // The two counts are fed separately: the load of 1 logged below shows that recording a drop in
  // the handler does not also count it in the logger.
  transactionLogger_.logDroppedTransaction("checkout", kWeb);
  handler_->recordDroppedTransaction("checkout", kWeb);
  state_.setNow(kT0 + 7000);
  handler_->reportOverflows();
  const auto sent = events();
  ASSERT_EQ(sent.size(), EventRegistry::kMaxEventsPerWindow);
  for (const auto& e : sent) EXPECT_EQ(e.summary(), "filler");
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "Logging all dropped Business transactions"));
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "Dropped Business transaction name [checkout] load [1]"));
  // The drops are discarded and the window moves on although no event went out; they are not
  // carried into the next report.
  EXPECT_EQ(handler_->droppedTransactionCount(), 0u);
  EXPECT_EQ(handler_->windowStart(), kT0 + 7000);
}

TEST_F(BTOverflowHandlerTest, FailingLoggerLeavesTheReportWhole) {
  handler_->recordDroppedTransaction("checkout", kWeb);
  // From here on logging throws. The next drop must still be counted and the exception must not
  // reach the caller, which gives 2 in the event.
  logger_.throwOnLog("disk full", false);
  handler_->recordDroppedTransaction("checkout", kWeb);
  handler_->reportOverflows();
  logger_.clear();
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(details(sent[0]).at("checkout"), "NODEJS_WEB;2");
  EXPECT_EQ(handler_->droppedTransactionCount(), 0u);
}

class BusinessTransactionLoggerTest : public ::testing::Test {
 protected:
  // Counts matching lines, not occurrences, so a line that contains the fragment twice adds one.
  std::size_t countContaining(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& l : logger_.lines())
      if (l.text.find(fragment) != std::string::npos) ++n;
    return n;
  }
  CapturingLogger logger_;
  BusinessTransactionLogger transactionLogger_{logger_};
};

TEST_F(BusinessTransactionLoggerTest, NumbersEachNewKeyOnceUpTo201) {
  transactionLogger_.logDroppedTransaction("t1", kWeb);
  transactionLogger_.logDroppedTransaction("t1", kWeb);
  auto lines = logger_.lines();
  // The two lines are the one-time notice and the line for the new key; the repeated drop raises
  // the load without logging.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::INFO);
  EXPECT_EQ(lines[0].text, "Business transaction limit reached, only dropped transactions will be logged");
  EXPECT_EQ(lines[1].text, "Business transaction #1 name [t1] type [NODEJS_WEB] will be dropped");

  // The cap lets 201 keys in, so t202 and t203 are turned away without a line.
  for (int i = 2; i <= 203; ++i) transactionLogger_.logDroppedTransaction("t" + std::to_string(i), kWeb);
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "Business transaction #200 name [t200] type [NODEJS_WEB] will be dropped"));
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "Business transaction #201 name [t201] type [NODEJS_WEB] will be dropped"));
  EXPECT_FALSE(logger_.contains("name [t202]"));
  EXPECT_EQ(transactionLogger_.droppedTransactionCount(), 201u);
  EXPECT_EQ(logger_.count("Business transaction limit reached, only dropped transactions will be logged"), 1u);

  logger_.clear();
  transactionLogger_.logDroppedTransaction("t202", kWeb);  // neither logged nor counted
  EXPECT_TRUE(logger_.lines().empty());
  transactionLogger_.logAllDroppedTransactions();
  EXPECT_EQ(countContaining("Dropped Business transaction name ["), 201u);
  EXPECT_FALSE(logger_.contains("[t202]"));
  // The load of 2 includes the second t1 drop, which was counted silently.
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "Dropped Business transaction name [t1] load [2]"));
}

TEST_F(BusinessTransactionLoggerTest, CountsAddUpOverTheAgentsLife) {
  // With nothing dropped, even the heading line is left out.
  transactionLogger_.logAllDroppedTransactions();
  EXPECT_TRUE(logger_.lines().empty());  // nothing dropped yet

  transactionLogger_.logDroppedTransaction("checkout", kWeb);
  transactionLogger_.logAllDroppedTransactions();
  transactionLogger_.logDroppedTransaction("checkout", kWeb);
  transactionLogger_.logDroppedTransaction("checkout", kWeb);
  // Discards the first summary, so the two lines expected below come from the second one alone.
  logger_.clear();
  transactionLogger_.logAllDroppedTransactions();
  const auto lines = logger_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Logging all dropped Business transactions");
  // Writing a summary does not reset the loads: one drop before the first summary and two after it
  // make 3.
  EXPECT_EQ(lines[1].text, "Dropped Business transaction name [checkout] load [3]");
}

}  // namespace
}  // namespace agent
}  // namespace zent
