// The business-transaction registry over the real agent state parts, headers,
// transactions, overflow handler, snapshot limits and controller messages:
// the transaction limit, the name cut, blacklisted and overflowed keys,
// remote ids, registration, the controller's configuration and the periodic
// work, and the stop of a context.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/event_registry.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "agent/node_properties_manager.h"
#include "agent/scheduler.h"
#include "app_agent/backends/backend.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/federation_registry.h"
#include "app_agent/eum_config.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/metrics/app_metrics.h"
#include "app_agent/metrics/tier_metrics.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "app_agent/snapshots/snapshot_collection_state.h"
#include "app_agent/transactions/bt_overflow_handler.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_context_store.h"
#include "app_agent/transactions/business_transaction_factory.h"
#include "app_agent/transactions/business_transaction_logger.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "app_agent/transactions/correlation_header.h"
#include "support/capturing_logger.h"
#include "support/fake_transaction_sources.h"
#include "support/manual_log_rate_clock.h"
#include "support/recording_app_agent_delegate.h"
#include "support/test_business_transaction_context.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::RecordingAppAgentDelegate;
using testing::TestAppAgentState;
using testing::TestBusinessTransactionContext;

using Records = BusinessTransactionRegistry::TransactionRecords;

// Many header texts below spell these values out, such as "appId=5", "cidto=6" and the account
// GUID. Change one here and those callers silently become callers of another application, tier or
// account.
constexpr std::int64_t kOurApp = 5;
constexpr std::int64_t kOurTier = 6;
constexpr std::int64_t kOurNode = 60;
const char kOurAccount[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const char kWeb[] = "NODEJS_WEB";
// A header of this application and account, and another account.
const std::string kOurs = std::string("appId=5*acctguid=") + kOurAccount;
const std::string kFriend = "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The recorded pointers do not own their contexts. A test may compare them only while it still
// holds the context itself.
class RecordingAnalytics : public TransactionAnalytics {
 public:
  void recordTransaction(BusinessTransactionContext& context) override { recorded.push_back(&context); }
  std::vector<BusinessTransactionContext*> recorded;
};

class BusinessTransactionRegistryTest : public ::testing::Test {
 protected:
  // The identity is filled in before the registry is built over the state. The clock value 1000000
  // shows up later as "ts=1000000" in outgoing headers. The initial configuration counts as
  // received, because until then the registry hands out no transactions to register.
  BusinessTransactionRegistryTest() : state_(std::make_shared<TestAppAgentState>(logger_)) {
    NodeIdentity& node = state_->agentState().nodeIdentity();
    node.applicationId = kOurApp;
    node.componentId = kOurTier;
    node.componentNodeId = kOurNode;
    node.accountGUID = kOurAccount;
    node.controllerGUID = "ctrl-1";
    state_->setNow(1000000);
    state_->testState().setInitialConfigUpdateReceived(true);
    rebuild();
  }

  // The old registry is destroyed before the new one is made, so two never share the state,
  // delegate and release queue at the same time. Only the registry starts empty: node properties,
  // log lines and queued events belong to the state or the logger and stay, so tests that loop
  // over cases reset those themselves.
  void rebuild() {
    registry_.reset();
    registry_ = std::make_unique<BusinessTransactionRegistry>(*state_, delegate_, analytics_, scheduler_, releaseQueue_);
  }

  // The registry reads its limits live, so a property set after the registry was built applies
  // from the next request on.
  void setProperty(const std::string& name, const std::string& value) {
    state_->agentState().nodePropertiesManager().updateProperty(name, value);
  }

  // The key as the facade hands it over: the name uncut.
  std::shared_ptr<BusinessTransaction> named(const std::string& name, bool needsRegistration = true) {
    BusinessTransactionKey key;
    key.name = name;
    key.entryPointType = kWeb;
    return registry_->findOrCreate(key, needsRegistration);
  }

  // The controller's id lies four parents up in the message. An id of 0 leaves these parents
  // unset, which gives a record without an id, as for a refused or badly listed transaction.
  static BusinessTransactionRecord record(const std::string& name, std::int64_t id, std::int64_t tier = kOurTier) {
    BusinessTransactionRecord r;
    r.set_internalname(name);
    r.set_entrypointtype(kWeb);
    r.set_componentid(tier);
    if (id != 0) r.mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    return r;
  }

  static Records records(const std::vector<BusinessTransactionRecord>& list) {
    Records out;
    for (const auto& r : list) *out.Add() = r;
    return out;
  }

  // The controller registers these names with these ids.
  void registerAs(const std::vector<std::pair<std::string, std::int64_t>>& names) {
    // Only the first of the three lists is filled: the registered transactions. The second carries
    // names the controller marks invalid, the third those it marks as overflow. A name takes its
    // id only if it is pending, so a test calls named() or start() first. The empty third list
    // also clears earlier overflow marks.
    std::vector<BusinessTransactionRecord> list;
    for (const auto& n : names) list.push_back(record(n.first, n.second));
    registry_->processRegistrationResponse(records(list), Records(), Records());
  }

  // A context started by the registry for the incoming header text.
  std::shared_ptr<TestBusinessTransactionContext> start(const std::string& header,
                                                        const std::string& entryPoint = "Checkout") {
    // The registry makes the context through the state's factory, binds the transaction and starts
    // it. The pointer cast is unchecked and relies on that factory making the test type. A caller
    // that ignores the result destroys the context at once, unless something else keeps a
    // reference.
    auto parsed = std::make_unique<CorrelationHeader>(header, kOurTier, logger_);
    auto context = registry_->createContext(BusinessTransactionKey(entryPoint, kWeb), std::move(parsed), state_, "");
    return std::static_pointer_cast<TestBusinessTransactionContext>(context);
  }

  static zentrovalis::pb::Agent::BTConfigurations configurations(std::int64_t id,
                                                                 const BusinessTransactionRegistry::TransactionConfiguration& c) {
    zentrovalis::pb::Agent::BTConfigurations out;
    auto* entry = out.add_configurations();
    entry->set_btid(id);
    *entry->mutable_configuration() = c;
    return out;
  }

  // With the type STATIC the threshold is exactly the given number of milliseconds, with no
  // statistics involved, so a test can read it back from slowThresholdMs().
  static BusinessTransactionRegistry::TransactionConfiguration slowThreshold(std::int64_t ms) {
    BusinessTransactionRegistry::TransactionConfiguration c;
    auto* slow = c.mutable_requestthresholds()->mutable_startingnodeslowthreshold();
    slow->set_evaluationtype("STATIC");
    slow->set_staticthresholdinmillis(static_cast<std::int32_t>(ms));
    return c;
  }

  CapturingLogger logger_;
  std::shared_ptr<TestAppAgentState> state_;
  RecordingAppAgentDelegate delegate_;
  RecordingAnalytics analytics_;
  DeferredReleaseQueue releaseQueue_;
  Scheduler scheduler_{false};
  // Declared last and so destroyed first: the registry was given references to the members above
  // and must not outlive them.
  std::unique_ptr<BusinessTransactionRegistry> registry_;
};

// --- The limit ------------------------------------------------------------------

TEST_F(BusinessTransactionRegistryTest, TheLimitCountsRegisteredAndPendingTransactions) {
  // In the case "at" three pending names fill the limit of 3 and the newcomer is dropped. In
  // "default registered does not count" there are also three transactions, the default and two
  // names, yet the newcomer gets in because the default is left out of the count.
  struct Case {
    const char* what;
    const char* limit;
    int existing;           // distinct names made before
    bool defaultRegistered;  // the default transaction is made and registered first
    bool dropped;
  } cases[] = {
      {"below", "3", 2, false, false},
      {"at", "3", 3, false, true},
      {"default registered does not count", "3", 2, true, false},
      {"zero", "0", 0, false, true},
      // The live limits read a negative value as the default (50).
      {"negative", "-1", 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Back to 50 before the existing names are made, since the limit of the case before would
    // otherwise still apply. After the case "zero" not one of the next case's three names would be
    // admitted.
    setProperty("max-business-transactions", "50");
    rebuild();
    logger_.clear();
    if (c.defaultRegistered) {
      named(kDefaultTransactionName);
      registerAs({{kDefaultTransactionName, 1}});
      ASSERT_TRUE(registry_->defaultTransactionRegistered());
    }
    for (int i = 0; i < c.existing; ++i) named("bt" + std::to_string(i));
    // The limit under test is set only now, so the existing names got in freely and the newcomer
    // alone meets it.
    setProperty("max-business-transactions", c.limit);

    auto result = named("newcomer");
    // A dropped request still gets a transaction, the default one, so callers never have to deal
    // with a null result here.
    EXPECT_EQ(result->getName(), c.dropped ? kDefaultTransactionName : "newcomer");
    EXPECT_EQ(logger_.has(kChannelAgent, LogLevel::INFO, "Dropping transaction [newcomer]"), c.dropped);
    EXPECT_EQ(logger_.has(kChannelAgent, LogLevel::INFO,
                          std::string("Maximum transaction limit of ") + (c.limit[0] == '-' ? "50" : c.limit) +
                              " reached, no more transactions will be identified"),
              c.dropped);
  }
}

TEST_F(BusinessTransactionRegistryTest, NamesPastTheLimitDoNotFloodTheLog) {
  // Every new name past the limit comes from outside (a client sending
  // distinct URLs): its lines are written for the first names, then a few a
  // minute, with the count of those held back.
  testing::ManualLogRateClock clock;
  // With a limit of 0 every one of the names below is dropped, and each would write both lines if
  // nothing held them back.
  setProperty("max-business-transactions", "0");
  logger_.clear();
  constexpr int kNames = 100000;
  for (int i = 0; i < kNames; ++i) {
    // Halfway through, the manual clock moves on by one minute. Names 0 to 49999 fall in the first
    // minute and 50000 to 99999 in the second.
    if (i == kNames / 2) clock.set(60000);
    named("n" + std::to_string(i));
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO, "Dropping transaction [n" + std::to_string(i) + "]")) << i;
  }
  // In the first minute ten lines are written for the first names and three more for the minute,
  // so 50000 - 13 = 49987 are held back. The count is kept for each message format, which is why
  // the line quotes the text with its %1% placeholder and not a name.
  const std::string held = std::to_string(kNames / 2 - 13) + " more lines like ";
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO, held + "\"Dropping transaction [%1%]\" were not written"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO,
                          held + "\"Maximum transaction limit of %1% reached, no more transactions will be "
                                 "identified\" were not written"));
  std::size_t dropping = 0;
  // Comparing rfind at position 0 with 0 tests for a prefix. The lines that report held-back
  // messages quote the same words further on and so are not counted.
  for (const auto& line : logger_.lines()) dropping += line.text.rfind("Dropping transaction [", 0) == 0 ? 1 : 0;
  EXPECT_EQ(16u, dropping);  // ten, then three in each of the two minutes
  std::size_t info = 0;
  for (const auto& line : logger_.lines()) info += line.level >= LogLevel::INFO ? 1 : 0;
  // Besides these, the transaction logger's own bounded list.
  EXPECT_LT(info, 1000u);
}

// The lookup among the existing transactions comes before the limit check. Here two pending names
// fill the limit of 2, and asking again for the first returns the same object, logs "found" and
// adds nothing.
TEST_F(BusinessTransactionRegistryTest, APendingNameIsFoundAtTheLimit) {
  auto first = named("first");
  named("second");
  setProperty("max-business-transactions", "2");
  logger_.clear();
  EXPECT_EQ(named("first"), first);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO, "New Business transaction first of entry point type NODEJS_WEB found"));
  EXPECT_FALSE(logger_.contains("Dropping transaction"));
  EXPECT_EQ(registry_->transactionCount(), 2u);
}

// The limit of 1 is used up by "kept", so both "a" and "b" are dropped. The default transaction is
// made for the first of them in spite of the full limit and shared by the second, which gives two
// pending transactions and two drops.
TEST_F(BusinessTransactionRegistryTest, DroppedRequestsShareTheDefaultTransaction) {
  setProperty("max-business-transactions", "1");
  named("kept");
  auto a = named("a");
  auto b = named("b");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->getName(), kDefaultTransactionName);
  EXPECT_EQ(a->getEntryPointType(), kWeb);
  EXPECT_TRUE(a->needsRegistration());
  EXPECT_EQ(registry_->pendingCount(), 2u);  // "kept" and the default
  EXPECT_EQ(registry_->overflowHandler().droppedTransactionCount(), 2u);
  EXPECT_EQ(registry_->transactionLogger().droppedTransactionCount(), 2u);
}

TEST_F(BusinessTransactionRegistryTest, LongNamesAreCutWithoutSplittingACharacter) {
  // 199 ASCII bytes, then a two-byte character across the 200-byte mark.
  const std::string prefix(199, 'n');
  // The two-byte character takes bytes 200 and 201. A plain cut at 200 would keep only its first
  // byte and leave invalid UTF-8, so the cut goes back to 199 bytes.
  const std::string full = prefix + "\xC3\xA9" + "tail";
  auto cut = named(full);
  EXPECT_EQ(cut->getName(), prefix);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Truncating BT name [" + outsideText(full) + "] due to length limit [200]"));
  EXPECT_EQ(named(prefix), cut);  // the cut name is what is found

  // Exactly 200 bytes is still allowed: nothing is cut and no line is written.
  const std::string exact(200, 'x');
  logger_.clear();
  EXPECT_EQ(named(exact)->getName(), exact);
  EXPECT_FALSE(logger_.contains("Truncating"));

  // Dropped: the transaction logger keeps the full name, the window the cut one.
  setProperty("max-business-transactions", "0");
  // One byte over the limit is enough to tell the two forms apart: the transaction logger must
  // show 201 letters, the registry and the overflow handler 200, each passed through outsideText
  // before it is compared.
  const std::string other = std::string(201, 'o');
  named(other);
  EXPECT_TRUE(logger_.contains("will be dropped"));
  EXPECT_TRUE(logger_.contains("name [" + outsideText(other) + "] type [NODEJS_WEB] will be dropped"));
  const std::string cutOther = outsideText(std::string(200, 'o'));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO, "Dropping transaction [" + cutOther + "]"));
  EXPECT_TRUE(logger_.contains("Overflow unmonitored transaction [" + cutOther + "], count [1]"));
}

// Names and types from a caller's header reach the log cut and escaped, on
// the registry's lines, the context's, the overflow handler's and the
// transaction logger's.
TEST_F(BusinessTransactionRegistryTest, HeaderNamesReachTheLogEscapedAndCut) {
  // The escape sequence takes 4 bytes, the letters 292 and the tail 4. After the cut to 200 bytes
  // the name still starts with the escape byte, followed by 196 letters, so the cut alone does not
  // remove every control character.
  const std::string name = "\x1b[2J" + std::string(292, 'n') + "\r\n\x07!";  // 300 bytes
  const std::string type = "NODEJS_WEB\x1b[0m";
  const std::string caller = "appId=9*acctguid=" + std::string(kOurAccount) + "*cidfrom=2*cidto=6*etypeorder=HTTP";
  const std::string cut = cutTransactionName(name);
  // The caller is another application of the same account, so the transaction takes its name from
  // the header's "btname" and not from the entry point "Checkout".
  auto context = start(caller + "*btname=" + name + "*bttype=" + kWeb);
  ASSERT_TRUE(context->hasBusinessTransaction());
  ASSERT_EQ(context->businessTransaction().getName(), cut);
  registry_->stopContext(*context);
  // The pending transaction is stored under its cut name. Registering the full 300-byte name would
  // match nothing.
  registerAs({{cut, 11}});
  setProperty("max-business-transactions", "0");
  // The added "2" lies beyond the 200-byte cut, so the cut name equals the registered one. What
  // makes this a new key, and so a dropped one at limit 0, is the type with its escape sequence.
  auto dropped = start(caller + "*btname=" + name + "2*bttype=" + type);
  registry_->stopContext(*dropped);
  registry_->overflowHandler().reportOverflows();

  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO,
                          "New Business transaction " + outsideText(cut) + " of entry point type NODEJS_WEB created"));
  EXPECT_TRUE(logger_.contains("starting transaction  id: "));
  EXPECT_TRUE(logger_.contains(":" + outsideText(cut) + ")"));
  EXPECT_TRUE(logger_.contains("Overflow unmonitored transaction [" + outsideText(cut) + "]"));
  EXPECT_TRUE(logger_.contains("type [" + outsideText(type) + "] will be dropped"));
  for (const auto& line : logger_.lines()) {
    SCOPED_TRACE(outsideText(line.text));
    for (const char c : line.text) {
      // A plain char may be signed, and a byte of 0x80 or more would then be negative. The cast
      // makes the range check work on the byte's real value: only 0x20 to 0x7E pass.
      const auto byte = static_cast<unsigned char>(c);
      ASSERT_TRUE(byte >= 0x20 && byte < 0x7F);
    }
    // No line may hold a run of letters as long as the log limit, which shows that the name was
    // shortened for the log as well as escaped.
    EXPECT_EQ(line.text.find(std::string(kOutsideTextLogLimit, 'n')), std::string::npos);
  }
}

// The default name is put on the invalid list too. It must still be usable, because it is what
// every turned-away key falls back to; if it could be blacklisted, such a request would have no
// transaction to go to.
TEST_F(BusinessTransactionRegistryTest, BlacklistedAndOverflowedKeysGetTheDefault) {
  named("bad");
  named("full");
  named(kDefaultTransactionName);
  // The order of the lists is registered, invalid, overflow. The invalid mark stays, while the
  // overflow mark lasts only until the next answer, as the end of this test shows.
  registry_->processRegistrationResponse(Records(), records({record("bad", 0), record(kDefaultTransactionName, 0)}),
                                         records({record("full", 0)}));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO,
                          "Business Transaction, name [bad] type [NODEJS_WEB] marked invalid by controller"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO,
                          "Business Transaction, name [full] type [NODEJS_WEB] marked overflow by controller"));
  EXPECT_EQ(named("bad")->getName(), kDefaultTransactionName);
  EXPECT_EQ(named("full")->getName(), kDefaultTransactionName);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Business transaction name [bad] type [NODEJS_WEB] is marked as blacklisted"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Business transaction name [full] type [NODEJS_WEB] is marked as overflow"));
  // The default name is never turned away.
  EXPECT_FALSE(registry_->isBlacklistedOrOverflow(BusinessTransactionKey(kDefaultTransactionName, kWeb)));

  // The next answer that attempted registration clears the overflow set only.
  registry_->processRegistrationResponse(Records(), Records(), Records());
  EXPECT_EQ(named("full")->getName(), "full");
  EXPECT_EQ(named("bad")->getName(), kDefaultTransactionName);
}

// --- Remote ids -------------------------------------------------------------------

TEST_F(BusinessTransactionRegistryTest, RemoteIdsAreUncountedTakeTheStoredConfigurationAndAreCapped) {
  // The configurations arrive before anything uses id 7. They are stored by id and applied when
  // the transaction is made, so it has the threshold 123 from its first use.
  registry_->updateRemoteTransactionConfigs(configurations(7, slowThreshold(900)));
  registry_->updateRemoteTransactionConfigs(configurations(7, slowThreshold(123)));  // the later one stays
  auto remote = registry_->findTransactionById(7);
  EXPECT_EQ(remote->getId(), 7);
  EXPECT_FALSE(remote->needsRegistration());
  EXPECT_EQ(remote->slowThresholdMs(), 123);
  EXPECT_EQ(registry_->transactionCount(), 0u);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO, "New remote registered business transaction id 7"));
  EXPECT_EQ(registry_->findTransactionById(7), remote);

  // Id 7 already takes one place, so the loop adds ids from 100 on until the cap is reached. The
  // ids tried afterwards, 5000 and 5001, must lie above the loop's last one; with a cap beyond
  // about 4900 the loop would reach them.
  for (std::int64_t id = 100; registry_->remoteCount() < kMaxRemoteTransactions; ++id) registry_->findTransactionById(id);
  EXPECT_EQ(registry_->findTransactionById(5000), nullptr);
  EXPECT_EQ(registry_->droppedRemoteTransactions(), 1u);

  // Over the cap a caller of this account is named like a foreign one.
  auto context = start("appId=5*acctguid=0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9*btid=5001");
  // A null result for the id does not leave the request without a transaction: it falls back to
  // the name path, here to the entry point's name because the header has no "btname".
  ASSERT_TRUE(context->hasBusinessTransaction());
  EXPECT_EQ(context->businessTransaction().getName(), "Checkout");
  EXPECT_EQ(registry_->remoteCount(), kMaxRemoteTransactions);
}

TEST_F(BusinessTransactionRegistryTest, AnAdoptedIdRegistersThePendingTransaction) {
  // The remote places are filled first so that id 5001 cannot become a remote transaction. The
  // request is then named "Checkout", and that pending transaction takes over the id from the
  // header.
  for (std::int64_t id = 100; registry_->remoteCount() < kMaxRemoteTransactions; ++id) registry_->findTransactionById(id);
  auto context = start("appId=5*acctguid=0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9*btid=5001");
  // Taking the id moves the transaction from the pending to the registered ones. A lookup by 5001
  // then finds it although the remote table is full, since registered transactions are not held
  // there.
  BusinessTransaction& adopted = context->businessTransaction();
  EXPECT_EQ(adopted.getId(), 5001);
  EXPECT_EQ(registry_->pendingCount(), 0u);
  EXPECT_EQ(registry_->registeredCount(), 1u);
  EXPECT_EQ(registry_->findTransactionById(5001).get(), &adopted);

  // A second transaction adopting an id already held stays pending.
  auto other = named("other");
  // The id already belongs to "Checkout". Letting "other" take it as well would put two
  // transactions under one key, so the registry warns and leaves "other" among the pending ones.
  CorrelationHeader header("appId=5*acctguid=0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9*btid=5001", kOurTier, logger_);
  other->useContinuingTransactionId(header, true);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN, "Business transaction name [other] already registered"));
  EXPECT_EQ(registry_->pendingCount(), 1u);
  EXPECT_EQ(registry_->registeredCount(), 1u);
}

// --- Contexts ---------------------------------------------------------------------

TEST_F(BusinessTransactionRegistryTest, CreateContextBindsStartsAndKeepsTheContext) {
  // One call does the whole start: the factory makes the context, the transaction is found or
  // created by the entry point's name, the context is started and the store takes note of it.
  auto context = start("");
  EXPECT_EQ(state_->testFactory().created, 1);
  EXPECT_EQ(context->state(), ContextState::STARTED);
  EXPECT_EQ(context->businessTransaction().getName(), "Checkout");
  EXPECT_EQ(registry_->contextStore().size(), 1u);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::TRACE, "Created context " + context->logIdentity()));
}

TEST_F(BusinessTransactionRegistryTest, TheFactoryMakesTheContextOverTheHeaderAndState) {
  // The real factory is used here in place of the test one. The context takes over the header, is
  // continuing because the header names a transaction, and shares the state rather than copying
  // it, hence the comparison of addresses.
  BusinessTransactionFactory factory;
  auto context = factory.create(std::make_unique<CorrelationHeader>(kOurs + "*btid=7", kOurTier, logger_), state_,
                                "worker");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->threadName(), "worker");
  EXPECT_FALSE(context->isOriginating());
  EXPECT_EQ(context->correlationHeader().getBtId(), 7);
  EXPECT_EQ(context->appAgentState().get(), state_.get());
}

TEST_F(BusinessTransactionRegistryTest, ANullHeaderStandsForARequestWithoutOne) {
  // The facade hands over no header when none came with the request; the
  // context then holds an empty one of this tier, as if "" had been parsed.
  auto fromText = start("");
  auto fromNull = std::static_pointer_cast<TestBusinessTransactionContext>(
      registry_->createContext(BusinessTransactionKey("Checkout", kWeb), nullptr, state_, ""));
  ASSERT_NE(fromNull, nullptr);
  EXPECT_TRUE(fromNull->isOriginating());
  EXPECT_EQ(fromNull->state(), ContextState::STARTED);
  EXPECT_EQ(&fromNull->businessTransaction(), &fromText->businessTransaction());
  // Only the request's own GUID and start time differ.
  const auto masked = [](const BusinessTransactionContext& context) {
    // A star is put in front so that the first field is found like the others. The keys begin with
    // a star too, so "*guid=" cannot match inside "acctguid=" or "ctrlguid=". As an example,
    // "*guid=abc*ts=5" becomes "*guid=?*ts=?".
    std::string text = "*" + context.correlationHeader().toString();
    for (const std::string& key : {std::string("*guid="), std::string("*ts=")}) {
      const std::size_t at = text.find(key);
      if (at == std::string::npos) continue;
      const std::size_t end = text.find('*', at);
      text.replace(at + key.size(), (end == std::string::npos ? text.size() : end) - at - key.size(), "?");
    }
    return text;
  };
  EXPECT_EQ(masked(*fromNull), masked(*fromText));
  // Two blank headers would also compare equal. A filled account GUID shows that the comparison
  // was between headers that were really written.
  EXPECT_NE(fromNull->correlationHeader().getValue("acctguid"), "");
}

TEST_F(BusinessTransactionRegistryTest, StopContextHandsACompletedStopToAnalyticsOnce) {
  // Made directly and not through the registry, so no transaction is bound. Stopping it only warns
  // and hands nothing to analytics.
  auto unbound = TestBusinessTransactionContext::make("", state_, kOurTier);
  registry_->stopContext(*unbound);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN,
                          "Business transaction context " + unbound->logIdentity() +
                              " was created without a corresponding Business transaction"));
  // With "notxdetect=true" a missing transaction is expected, so the same stop gives no warning.
  // The log is cleared first because the warning of the context before would still match.
  auto disabled = TestBusinessTransactionContext::make("notxdetect=true", state_, kOurTier);
  logger_.clear();
  registry_->stopContext(*disabled);
  EXPECT_FALSE(logger_.contains("without a corresponding Business transaction"));

  auto context = start("");
  auto running = std::make_unique<ExitCall>(*context, -1);
  // The reference is taken before the call is moved into the context. It stays usable because the
  // context owns the same object from then on.
  ExitCall& call = *running;
  context->exitCallCreated(std::move(running));
  call.start();
  // A stop while an exit call runs only moves the context to the waiting state. The stop after the
  // call has ended completes it and hands it to analytics; the third finds it stopped and does
  // nothing, which leaves one entry.
  registry_->stopContext(*context);
  EXPECT_EQ(context->state(), ContextState::WAITING_FOR_EXIT_CALLS);
  EXPECT_TRUE(analytics_.recorded.empty());
  call.stop();
  registry_->stopContext(*context);
  registry_->stopContext(*context);
  EXPECT_EQ(context->state(), ContextState::STOPPED);
  EXPECT_EQ(analytics_.recorded, (std::vector<BusinessTransactionContext*>{context.get()}));
}

// --- Registration -------------------------------------------------------------------

TEST_F(BusinessTransactionRegistryTest, TheRequestCarriesPendingTransactionsThatNeedRegistration) {
  // "continued" is made with needsRegistration false, so it stays pending here but is never sent.
  // Before the first configuration update nothing is sent at all, not even "local".
  named("local");
  named("continued", false);
  state_->testState().setInitialConfigUpdateReceived(false);
  Records out;
  registry_->collectTransactionsToRegister(out);
  EXPECT_EQ(out.size(), 0);
  EXPECT_FALSE(registry_->hasTransactionsToRegister());

  state_->testState().setInitialConfigUpdateReceived(true);
  EXPECT_TRUE(registry_->hasTransactionsToRegister());
  registry_->collectTransactionsToRegister(out);
  ASSERT_EQ(out.size(), 1);
  EXPECT_EQ(out.Get(0).internalname(), "local");
  EXPECT_EQ(out.Get(0).componentid(), kOurTier);
}

TEST_F(BusinessTransactionRegistryTest, RegistrationAnswersMoveAndConfigureTransactions) {
  auto checkout = named("Checkout");
  // A configuration that arrives first is stored and applied at registration.
  registry_->updateTransactionConfigurations(configurations(11, slowThreshold(222)));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN,
                          "Skipping snapshot policy configuration for unknown Business transaction 11"));
  // "gone" was never pending, so its record is dropped without a line and the registered count
  // stays at 1.
  registry_->processRegistrationResponse(records({record("Checkout", 11), record("gone", 12)}), Records(), Records());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO,
                          "Registered Business Transaction successfully, name [Checkout] id [11]"));
  EXPECT_EQ(checkout->getId(), 11);
  EXPECT_EQ(checkout->slowThresholdMs(), 222);
  EXPECT_EQ(registry_->registeredCount(), 1u);
  EXPECT_EQ(registry_->pendingCount(), 0u);
  // The object itself moved from pending to registered. Contexts that already hold it see the id
  // and the new threshold, and both lookups, by name and by id, return this same pointer.
  EXPECT_EQ(named("Checkout"), checkout);
  EXPECT_EQ(registry_->findTransactionById(11), checkout);
  EXPECT_FALSE(logger_.contains("name [gone]"));  // not pending: ignored

  // A configuration for a registered transaction applies at once.
  registry_->updateTransactionConfigurations(configurations(11, slowThreshold(333)));
  EXPECT_EQ(checkout->slowThresholdMs(), 333);
}

TEST_F(BusinessTransactionRegistryTest, ListedTransactionsAreConvertedOnFirstUseAndRemovedWhenDeleted) {
  // Two of the four records are turned away: one belongs to tier 5 while this node is in tier 6,
  // the other has no id. "Known" and the default remain, but only as records; no transaction is
  // made from them yet.
  registry_->updateKnownTransactions(records({record("elsewhere", 30, 5), record("noid", 0), record("Known", 12),
                                              record(kDefaultTransactionName, 3)}));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN, "BT component id 5 is different from tierId 6"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN, "ID 0 from controller is invalid for BT [noid]"));
  EXPECT_EQ(registry_->knownCount(), 2u);

  // By id, from a caller of this application and account.
  auto context = start("appId=5*acctguid=0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9*btid=12");
  EXPECT_EQ(context->businessTransaction().getId(), 12);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO, "Found pre-registered Business transaction: name [Known] id [12]"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Converted Business transaction from controller: name [Known] id [12]"));
  EXPECT_EQ(named("Known")->getId(), 12);

  // The listed default transaction is taken even at the limit 0.
  setProperty("max-business-transactions", "0");
  // At limit 0 "new" is dropped to the default transaction. The controller's list holds that one
  // with id 3, so it is converted and at once registered, and no pending default is made.
  auto fallback = named("new");
  EXPECT_EQ(fallback->getId(), 3);
  EXPECT_TRUE(registry_->defaultTransactionRegistered());

  google::protobuf::RepeatedField<std::int64_t> deleted;
  deleted.Add(12);
  deleted.Add(3);
  // Removal takes the transactions out of the registered ones and forgets the listed records too.
  // Without the second part "Known" would be converted again below and come back with id 12.
  registry_->removeExcludedTransactions(deleted);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO, "Removing excluded business transaction [12]"));
  EXPECT_EQ(registry_->registeredCount(), 0u);
  EXPECT_FALSE(registry_->defaultTransactionRegistered());
  EXPECT_EQ(registry_->transactionCount(), 0u);
  // The limit is still 0 from above. It has to go up again, or "Known" would be dropped to the
  // default instead of being made anew.
  setProperty("max-business-transactions", "50");
  auto again = named("Known");
  // Comparing addresses is sound here because the context still holds the removed transaction, so
  // its memory cannot have been given to the new one.
  EXPECT_NE(again.get(), &context->businessTransaction());
  EXPECT_FALSE(again->hasBtId());
  EXPECT_EQ(registry_->pendingCount(), 1u);
}

// --- Configuration and periodic work ------------------------------------------------

TEST_F(BusinessTransactionRegistryTest, OnlyTheExactInstrumentationLevelTurnsDevelopmentModeOn) {
  // The match is by exact text, including case and trailing blanks. The order matters: the second
  // value also shows that any other level turns the mode off again after the first one turned it
  // on.
  const std::pair<const char*, bool> cases[] = {
      {"DEVELOPMENT", true}, {"development", false}, {"DEVELOPMENT ", false}, {"PRODUCTION", false}};
  for (const auto& c : cases) {
    registry_->setInstrumentationLevel(c.first);
    EXPECT_EQ(registry_->developmentMode(), c.second) << c.first;
  }
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::TRACE, "Instrumentation level changed to development"));
}

TEST_F(BusinessTransactionRegistryTest, DevelopmentModeIsSuspendedOneCallOverTheThreshold) {
  // Suspension needs more than the threshold: 500 calls leave the mode on, 501 switch it off. The
  // calls only count; the comparison is made when the metric containers are collected.
  for (const int calls : {500, 501}) {
    SCOPED_TRACE(calls);
    rebuild();
    logger_.clear();
    // The event registry belongs to the state and outlives the rebuild, so the check is for one
    // event more than before and not for a fixed number.
    const std::size_t eventsBefore = state_->agentState().eventRegistry().currentEventCount();
    registry_->setInstrumentationLevel("DEVELOPMENT");
    for (int i = 0; i < calls; ++i) registry_->recordApplicationMetrics(10, UserExperience::NORMAL, 0, 0);
    std::vector<metrics::MetricContainer*> containers;
    registry_->collectMetricContainers(containers);
    const std::string text = "Dev Mode suspended because current CPM 501 exceeds suspend threshold 500";
    const bool suspended = calls == 501;
    EXPECT_EQ(registry_->developmentMode(), !suspended);
    EXPECT_EQ(logger_.has(kChannelAgent, LogLevel::WARN, text), suspended);
    EXPECT_EQ(state_->agentState().eventRegistry().currentEventCount(), eventsBefore + (suspended ? 1 : 0));
  }
}

TEST_F(BusinessTransactionRegistryTest, SwitchingOccurrenceSamplingOffResetsRegisteredAndPendingCounters) {
  auto registered = named("registered");
  registerAs({{"registered", 11}});
  auto pending = named("pending");
  auto remote = registry_->findTransactionById(40);
  // Each of the three counters goes to 1, so a reset is visible on each. The shared pointers above
  // keep the objects alive while the raw ones are used.
  for (auto* bt : {registered.get(), pending.get(), remote.get()}) bt->incrementOccurrenceCount();

  BusinessTransactionRegistry::TransactionConfiguration on;
  on.mutable_policy()->set_occurancesnapshotcollectionenabled(true);
  on.mutable_policy()->set_nthoccurance(3);
  // Switching the sampling on must leave counts alone; the pending transaction's 1 shows that
  // nothing was reset yet.
  registry_->updateTransactionConfigurations(configurations(11, on));
  EXPECT_EQ(pending->occurrenceCount(), 1);

  BusinessTransactionRegistry::TransactionConfiguration off;
  off.mutable_policy()->set_occurancesnapshotcollectionenabled(false);
  // The configuration names only id 11, yet the switch from on to off resets the pending
  // transactions as well. Remote ones are left out, so their counter stays at 1.
  registry_->updateTransactionConfigurations(configurations(11, off));
  EXPECT_EQ(registered->occurrenceCount(), 0);
  EXPECT_EQ(pending->occurrenceCount(), 0);
  EXPECT_EQ(remote->occurrenceCount(), 1);
}

TEST_F(BusinessTransactionRegistryTest, DiagnosticSessionsStartOnKnownIdsOnly) {
  named("Checkout");
  registerAs({{"Checkout", 11}});
  BusinessTransactionRegistry::DiagnosticSessions sessions;
  // Id 11 is registered and id 99 is unknown. The summary line counts both facts: sessions for 1
  // transaction out of 2 received. The unknown id is passed over without stopping the update.
  for (const std::int64_t id : {11, 99}) {
    auto* session = sessions.Add();
    session->set_btid(id);
    session->set_sessionguid("guid-" + std::to_string(id));
    session->set_count(2);
  }
  registry_->updateDiagnosticSessions(sessions);
  EXPECT_EQ(logger_.count("Diagnostic session configured for Business transaction Checkout"), 1u);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Diagnostic sessions configured for 1 Business transactions, 2 diagnostic sessions received "
                          "from controller"));
  EXPECT_EQ(registry_->findTransactionById(11)->snapshotCollectionState().sessionGuid(), "guid-11");
}

TEST_F(BusinessTransactionRegistryTest, DataGathererConfigurationsAreReplacedAsAWhole) {
  BusinessTransactionRegistry::DataGathererConfigs configs;
  // The transaction id again lies four parents up. The parameter name is added twice on purpose:
  // the registry keeps names in sets, so the duplicate falls away.
  auto add = [&configs](std::int64_t id, const std::string& parameter) {
    auto* config = configs.Add();
    config->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    config->mutable_parent()->set_enabledforanalytics(true);
    config->add_requestparameters()->set_name(parameter);
    config->add_requestparameters()->set_name(parameter);
    config->add_cookienames("session");
    config->add_headers("x-user");
    config->set_gatherurl(true);
  };
  add(4, "q");
  add(4, "ignored");  // the first configuration of an id stays
  registry_->updateDataGatherers(configs);
  const HttpDataGathererConfig* config = registry_->httpDataGathererConfig(4);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->parameterNames, (std::set<std::string>{"q"}));
  EXPECT_EQ(config->cookieNames, (std::set<std::string>{"session"}));
  EXPECT_EQ(config->headerNames, (std::set<std::string>{"x-user"}));
  EXPECT_TRUE(config->gatherUrl);
  EXPECT_TRUE(config->enabledForAnalytics);
  EXPECT_FALSE(config->enabledForApm);

  // The second update brings only id 5, and id 4 is gone afterwards: an update replaces the whole
  // table and does not merge into it. The configuration is looked up anew by id, since the earlier
  // pointer belongs to the replaced table.
  configs.Clear();
  add(5, "p");
  registry_->updateDataGatherers(configs);
  EXPECT_EQ(registry_->httpDataGathererConfig(4), nullptr);
  EXPECT_NE(registry_->httpDataGathererConfig(5), nullptr);
}

TEST_F(BusinessTransactionRegistryTest, MetricContainersComeInTheirOrder) {
  // The second call for the same id adds nothing. If it did, position 3 below would hold another
  // thread-task container in place of the incoming-call one.
  registry_->ensureThreadTaskMetrics(3);
  registry_->ensureThreadTaskMetrics(3);
  // A caller of another application of this account brings an incoming-call
  // container.
  auto crossApp = start("appId=9*acctguid=0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9*btname=Pay*bttype=NODEJS_WEB*cidfrom=2*cidto=6*etypeorder=HTTP");
  // Registered only after the context was made, because the name must be pending to take the id.
  // Without an id "Pay" would add no containers, just like "Pending" below.
  registerAs({{"Pay", 11}});
  registry_->stopContext(*crossApp);
  auto pending = start("", "Pending");
  registry_->stopContext(*pending);

  std::vector<metrics::MetricContainer*> containers;
  registry_->collectMetricContainers(containers);
  // An assertion that ends the test here, since the lines below index into the vector directly.
  ASSERT_GE(containers.size(), 5u);
  EXPECT_NE(dynamic_cast<metrics::AppMetrics*>(containers[0]), nullptr);
  auto* tier = dynamic_cast<metrics::TierMetrics*>(containers[1]);
  ASSERT_NE(tier, nullptr);
  EXPECT_EQ(tier->addId(), -1);
  auto* task = dynamic_cast<metrics::TierMetrics*>(containers[2]);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->addId(), 3);
  EXPECT_NE(dynamic_cast<metrics::TierIncomingExitCallMetrics*>(containers[3]), nullptr);
  // Then the registered transaction's containers; the pending one adds none.
  std::vector<metrics::MetricContainer*> own;
  registry_->findTransactionById(11)->collectMetricContainers(own);
  EXPECT_FALSE(own.empty());
  // Four containers come first: application, tier, thread task 3 and the incoming call. The rest
  // must be exactly the registered transaction's own, so a container added by the pending one
  // would break the sum.
  EXPECT_EQ(containers.size(), 4 + own.size());
}

TEST_F(BusinessTransactionRegistryTest, StatisticsTicksAndProcessSnapshotsReachTheirContainers) {
  auto registered = named("registered");
  registerAs({{"registered", 11}});
  auto pending = named("pending");
  auto remote = registry_->findTransactionById(40);

  for (auto* bt : {registered.get(), pending.get(), remote.get()}) {
    bt->recordResponseTime(10);
    bt->recordResponseTime(20);
  }
  // Folding the response times into the statistics reaches all three kinds of transaction, unlike
  // the periodic tick and the process snapshot further down.
  registry_->aggregateRuntimeStatistics();
  for (auto* bt : {registered.get(), pending.get(), remote.get()}) {
    EXPECT_EQ(bt->responseTimeStatistics().foldedIntervals(), 1) << bt->getName();
  }

  // The periodic tick reaches registered transactions only.
  BusinessTransactionRegistry::TransactionConfiguration everyMinute;
  everyMinute.mutable_policy()->set_collectsnapshotforeverynminutesenabled(true);
  everyMinute.mutable_policy()->set_minutefrequency(1);
  // Applied to the objects directly, because the pending transaction has no id by which a
  // controller message could name it. Both get a period of one minute, so one tick is enough to
  // make a snapshot due.
  registry_->applyTransactionConfiguration(*registered, everyMinute);
  registry_->applyTransactionConfiguration(*pending, everyMinute);
  registry_->updatePeriodicSnapshotTimers();
  EXPECT_TRUE(registered->snapshotCollectionState().isPeriodicSnapshotDue());
  EXPECT_FALSE(pending->snapshotCollectionState().isPeriodicSnapshotDue());

  // Calls are counted for a process snapshot only while one is in progress. Each transaction has
  // two earlier response times, so a count of 1 and not 3 shows that only the call after this line
  // was taken.
  state_->snapshotManager().processSnapshotInProgress_ = true;
  registered->recordResponseTime(20);
  pending->recordResponseTime(20);
  BusinessTransactionRegistry::ProcessSnapshotRecords records;
  registry_->addProcessSnapshot(records);
  ASSERT_EQ(records.size(), 1);
  EXPECT_EQ(records.Get(0).btid(), 11);
  EXPECT_EQ(records.Get(0).count(), 1);
}


TEST_F(BusinessTransactionRegistryTest, AnAutomaticSessionEventCarriesTheControllerSkewOnce) {
  auto checkout = named("checkout");
  registerAs({{"checkout", 11}});
  BusinessTransactionRegistry::TransactionConfiguration configuration;
  auto* policy = configuration.mutable_policy();
  policy->set_automaticcollectionenabled(true);
  policy->set_automaticslowvolumepercentagethreshold(20);
  policy->set_automaticerrorvolumepercentagethreshold(10);
  auto* slow = configuration.mutable_requestthresholds()->mutable_startingnodeslowthreshold();
  slow->set_evaluationtype("STATIC");
  slow->set_staticthresholdinmillis(300);
  registry_->applyTransactionConfiguration(*checkout, configuration);
  // The static threshold of 300 must be in force before requests are recorded. The ten requests of
  // 500 ms are then all slow, far above the 20 percent that starts a session.
  checkout->updateThresholdsFromStatistics();
  const std::vector<metrics::MetricPathHop> none;
  for (int i = 0; i < 10; ++i) checkout->recordMetrics({-1, false, false, false, none}, 500, 0, -1);

  // The session starts during the aggregation, at clock 1000000. The event must carry 1000250; a
  // skew added both when it is made and when it is sent would give 1000500.
  state_->agentState().controllerSession().timeSkew = 250;
  registry_->aggregateRuntimeStatistics();
  ProtocolBufferAgentEventData message;
  state_->agentState().eventRegistry().fillEventData(message);
  ASSERT_EQ(message.agentedlist_size(), 1);
  EXPECT_EQ(message.agentedlist(0).subtype(), "SLOW_DIAGNOSTIC_SESSION");
  EXPECT_EQ(message.agentedlist(0).timestamp(), 1000000 + 250);
}

// --- Correlation of an incoming request --------------------------------------------

TEST_F(BusinessTransactionRegistryTest, IncomingHeadersByClass) {
  // Correlation needs a matching account, and the name "btname" is used even without one. With the
  // id 7 only a caller of this application and account reaches the remote transaction; in the
  // other rows with "btid=7" the id is ignored and the name or the entry point decides.
  struct Case {
    const char* what;
    std::string header;
    const char* name;  // the transaction's name; null when found by id 7
    bool needsRegistration;
    bool correlated;
    bool crossApp;
    std::size_t chain;
    std::size_t incomingContainers;
    bool notCorrelatingLine;
  } cases[] = {
      {"empty", "", "Checkout", true, false, false, 0, 0, false},
      {"same account by id", kOurs + "*btid=7*cidfrom=2*cidto=6*etypeorder=HTTP", nullptr, false, true, false, 1, 0,
       false},
      {"same account by name", kOurs + "*btname=Pay*bttype=NODEJS_WEB", "Pay", false, true, false, 0, 0, false},
      {"other application", std::string("appId=9*acctguid=") + kOurAccount +
                                "*btid=7*btname=Pay*bttype=NODEJS_WEB*cidfrom=2,3*cidto=3,6*etypeorder=HTTP,HTTP",
       "Pay", true, true, true, 1, 1, false},
      {"foreign account", "appId=5*acctguid=" + kFriend + "*btid=7*btname=Pay*bttype=NODEJS_WEB*cidfrom=2*cidto=6*etypeorder=HTTP",
       "Pay", true, false, false, 1, 0, true},
      {"absent acctguid", "appId=5*btid=7*btname=Pay*bttype=NODEJS_WEB", "Pay", true, false, false, 0, 0, false},
      {"empty acctguid", "appId=5*acctguid=*btid=7", "Checkout", true, false, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry for each case, so the remote count and the incoming-call containers start
    // from zero and show this header alone.
    rebuild();
    logger_.clear();
    auto context = start(c.header);
    ASSERT_TRUE(context->hasBusinessTransaction());
    const BusinessTransaction& bt = context->businessTransaction();
    if (c.name) {
      EXPECT_EQ(bt.getName(), c.name);
      EXPECT_EQ(bt.needsRegistration(), c.needsRegistration);
      EXPECT_EQ(registry_->remoteCount(), 0u);
    } else {
      EXPECT_EQ(bt.getId(), 7);
      EXPECT_EQ(registry_->remoteCount(), 1u);
    }
    EXPECT_EQ(context->isCorrelated(), c.correlated);
    EXPECT_EQ(context->isCrossApp(), c.crossApp);
    EXPECT_FALSE(context->isFederated());
    EXPECT_EQ(context->upstreamChain().size(), c.chain);
    std::vector<metrics::MetricContainer*> containers;
    registry_->collectMetricContainers(containers);
    std::size_t incoming = 0;
    // The cast gives null for any other kind of container, so the sum counts the incoming-call
    // ones without relying on their position.
    for (auto* container : containers) incoming += dynamic_cast<metrics::TierIncomingExitCallMetrics*>(container) ? 1 : 0;
    EXPECT_EQ(incoming, c.incomingContainers);
    EXPECT_EQ(logger_.contains("Not correlating transaction since account ids do not match"), c.notCorrelatingLine);
  }
}

TEST_F(BusinessTransactionRegistryTest, OnlyCallersOfThisAccountQueueSelfResolution) {
  const std::pair<std::string, bool> cases[] = {
      {kOurs + "*btid=7*unresolvedexitid=44", true},
      {"appId=5*acctguid=" + kFriend + "*btid=7*unresolvedexitid=45", false},
      {kOurs + "*btid=7*unresolvedexitid=46*donotresolve=true", false},
      {kOurs + "*btid=7*cidfrom=1*cidto=6*etypeorder=HTTP*tcip=4*unresolvedexitid=47", false},
  };
  // The ids in the headers run from 44 to 47 in step with this counter. A new case must go at the
  // end with the next number, or the check asks for the wrong id.
  std::int64_t id = 44;
  for (const auto& c : cases) {
    // The context is not kept. The queue entry must therefore be made while the request starts,
    // not when it stops.
    start(c.first);
    EXPECT_EQ(state_->backendResolutionQueue().isQueued(id++), c.second) << c.first;
  }
}

TEST_F(BusinessTransactionRegistryTest, ThreadHopsJoinASameApplicationChainWhileCarried) {
  const std::string header = kOurs + "*btid=7*cidfrom=1*cidto=6*etypeorder=HTTP*tcip=4,5";
  for (const char* on : {"0", "1"}) {
    setProperty("support-thread-addId-chain", on);
    auto context = start(header);
    const auto& chain = context->upstreamChain();
    // The header has one tier hop and the thread tasks 4 and 5. With the property on, the thread
    // hops form a second entry with no destination and no exit type; with it off, only the tier
    // hop is left.
    ASSERT_EQ(chain.size(), on[0] == '1' ? 2u : 1u) << on;
    EXPECT_EQ(chain[0].destination, "6");
    EXPECT_EQ(chain[0].exitType, "HTTP");
    if (chain.size() == 2) {
      EXPECT_EQ(chain[1].destination, "");
      EXPECT_EQ(chain[1].exitType, "");
      EXPECT_EQ(chain[1].threadTaskIds, (std::vector<std::int64_t>{4, 5}));
    }
  }
}

TEST_F(BusinessTransactionRegistryTest, FederatedCallersAreCorrelatedOnceResolvedHere) {
  com::corvanthine::ee::dto::pb::FederationFriendsConfig friends;
  friends.add_federatedfriendaccountkeys(kFriend);
  state_->federationRegistry().setConfig(friends);
  // The caller's values are 77, 8 and the friend's account key, and each needs a registered entity
  // here. The destination spells this account and application 5, which marks the call as already
  // resolved to this side.
  const std::string resolved = "appId=8*acctguid=" + kFriend + "*btname=Pay*bttype=NODEJS_WEB*cidfrom=77*cidto=Ex" +
                               kOurAccount + ":5*etypeorder=HTTP";

  // Entities not registered yet: not federated.
  auto first = start(resolved);
  EXPECT_FALSE(first->isFederated());
  EXPECT_FALSE(first->isCorrelated());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Ignoring federated upstream transaction until all external meta-data entities have been "
                          "registered"));

  zentrovalis::pb::Agent::Objects::RegistrationResponse answer;
  // The keys repeat the values in the header: component 77, application 8 and the account key
  // itself. If one did not match, the second request would be ignored like the first. The ids 701,
  // 801 and 901 are what the transaction then carries.
  const std::tuple<std::string, std::string, std::int64_t> entities[] = {
      {"77", kFederatedComponent, 701}, {"8", kFederatedApplication, 801}, {kFriend, kFederatedAccount, 901}};
  for (const auto& e : entities) {
    auto* entry = answer.add_registeredmetadata();
    entry->mutable_unregisteredmetadatakey()->set_accountkey(kFriend);
    entry->mutable_unregisteredmetadatakey()->set_id(std::get<0>(e));
    entry->mutable_unregisteredmetadatakey()->set_entitytype(std::get<1>(e));
    entry->set_registeredid(std::get<2>(e));
  }
  state_->federationRegistry().onEntitiesRegistered(answer.registeredmetadata());
  // Emptied so that the count of 1 at the end can come only from the third request.
  state_->federationRegistry().clearPendingBackends();

  auto second = start(resolved);
  EXPECT_TRUE(second->isFederated());
  EXPECT_TRUE(second->isCorrelated());
  EXPECT_FALSE(second->isCrossApp());
  EXPECT_EQ(second->businessTransaction().federatedComponentId(), 701);
  EXPECT_EQ(second->businessTransaction().federatedApplicationId(), 801);
  EXPECT_EQ(second->businessTransaction().federatedAccountId(), 901);

  // Resolved elsewhere: the backend is queued for resolution.
  auto third = start("appId=8*acctguid=" + kFriend + "*btname=Pay*bttype=NODEJS_WEB*cidfrom=77*cidto=78*etypeorder=HTTP");
  EXPECT_FALSE(third->isFederated());
  EXPECT_EQ(state_->federationRegistry().pendingBackendCount(), 1u);
}

// --- The snapshot decision -------------------------------------------------------------

TEST_F(BusinessTransactionRegistryTest, TheFirstSnapshotRuleThatAppliesDecides) {
  // Header request: continuing, no trigger, and the periodic count stays due.
  auto remote = registry_->findTransactionById(7);
  BusinessTransactionRegistry::TransactionConfiguration everyMinute;
  everyMinute.mutable_policy()->set_collectsnapshotforeverynminutesenabled(true);
  everyMinute.mutable_policy()->set_minutefrequency(1);
  registry_->applyTransactionConfiguration(*remote, everyMinute);
  // One tick with a period of one minute makes the periodic snapshot due. The header's request is
  // checked first and does not use it up, so the next plain request for id 7 still gets it as
  // TIME_SAMPLING.
  remote->snapshotCollectionState().tickPeriodicTimer();
  auto external = start(kOurs + "*btid=7*snapenable=true");
  EXPECT_TRUE(external->hasSnapshot());
  EXPECT_EQ(external->snapshotTrigger(), SnapshotTrigger::NONE);
  EXPECT_EQ(external->snapshotKind(), SnapshotKind::BT_SNAPSHOT_CONTINUING);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "Snapshot enabled for " + external->logIdentity() + " externally"));
  auto periodic = start(kOurs + "*btid=7");
  EXPECT_EQ(periodic->snapshotTrigger(), SnapshotTrigger::TIME_SAMPLING);
  EXPECT_TRUE(periodic->hasSnapshot());

  // Another account's flags are not trusted.
  auto foreign = start("appId=5*acctguid=" + kFriend + "*btname=Pay*bttype=NODEJS_WEB*snapenable=true");
  EXPECT_FALSE(foreign->hasSnapshot());

  // Every third request: the count includes the request being bound.
  auto checkout = named("Checkout");
  BusinessTransactionRegistry::TransactionConfiguration everyThird;
  everyThird.mutable_policy()->set_occurancesnapshotcollectionenabled(true);
  everyThird.mutable_policy()->set_nthoccurance(3);
  registry_->applyTransactionConfiguration(*checkout, everyThird);
  std::vector<bool> taken;
  // The counter goes 1, 2, 3, and a snapshot is taken when it reaches the third request. If the
  // current request were counted only after the decision, the snapshot would come one request
  // later.
  for (int i = 0; i < 3; ++i) {
    auto context = start("");
    taken.push_back(context->hasSnapshot());
    if (i == 2) EXPECT_EQ(context->snapshotTrigger(), SnapshotTrigger::OCCURENCE_SAMPLING);
  }
  EXPECT_EQ(taken, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(checkout->occurrenceCount(), 3);
}

TEST_F(BusinessTransactionRegistryTest, ADiagnosticSessionTakesItsSnapshotsOfEachMinute) {
  auto checkout = named("Checkout");
  BusinessTransactionRegistry::TransactionConfiguration policy;
  policy.mutable_policy()->set_collectsnapshotforeverynminutesenabled(true);
  policy.mutable_policy()->set_minutefrequency(1);
  policy.mutable_policy()->set_onslaviolationsnapshotcollectiondurationinminutes(2);
  registry_->applyTransactionConfiguration(*checkout, policy);
  SnapshotCollectionState& collection = checkout->snapshotCollectionState();
  DiagnosticSession session;
  session.set_sessionguid("session-1");
  session.set_count(2);
  // The session and the periodic snapshot are made due together, so the first step shows which of
  // them goes first. The count of 2 is the session's share of each minute.
  collection.startAutomaticSession(session, "too slow");
  collection.tickPeriodicTimer();

  // One request per step, in order: the periodic snapshot goes first and
  // leaves the session its two of the minute; a snapshot the limits refuse
  // is not one of them; the next minute has two again.
  struct Step {
    const char* what;
    std::function<void()> before;
    bool snapshot;
    SnapshotTrigger trigger;
  };
  const auto limit = [this](const char* value) {
    return [this, value] { setProperty("max-originating-concurrent-snapshots", value); };
  };
  // The steps build on each other and cannot be reordered. The refused third step keeps the
  // session's trigger but takes nothing from its two, so the fourth still succeeds and the fifth
  // is the first to find the minute used up.
  const std::vector<Step> steps = {
      {"the periodic snapshot is due", [] {}, true, SnapshotTrigger::TIME_SAMPLING},
      {"the session's first", [] {}, true, SnapshotTrigger::DIAGNOSTIC_SESSION},
      {"refused by the limits", limit("0"), false, SnapshotTrigger::DIAGNOSTIC_SESSION},
      {"the session's second", limit("10"), true, SnapshotTrigger::DIAGNOSTIC_SESSION},
      {"the minute's two are taken", [] {}, false, SnapshotTrigger::NONE},
      {"the next minute", [&] { collection.nextMinute(); }, true, SnapshotTrigger::DIAGNOSTIC_SESSION},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    // The log grows over all steps, so only lines written after this point are looked at.
    const std::size_t linesBefore = logger_.lines().size();
    // The context dies at the end of each step and gives its place back, so the concurrent limit
    // never decides unless a step sets it to 0.
    const auto context = start("");
    EXPECT_EQ(context->hasSnapshot(), step.snapshot);
    EXPECT_EQ(context->snapshotTrigger(), step.trigger);
    const std::string line =
        "Snapshot enabled for " + context->logIdentity() + " based on diagnostic info with guid session-1";
    std::size_t logged = 0;
    const auto lines = logger_.lines();
    for (std::size_t i = linesBefore; i < lines.size(); ++i) {
      if (lines[i].channel == kChannelAgent && lines[i].level == LogLevel::DEBUG && lines[i].text == line) ++logged;
    }
    // The line is written when the rule decides, before the limits are asked. That is why the
    // refused step logs it once as well.
    EXPECT_EQ(logged, step.trigger == SnapshotTrigger::DIAGNOSTIC_SESSION ? 1u : 0u);
  }
}

TEST_F(BusinessTransactionRegistryTest, DevelopmentModeBypassesTheLimitsButIsCounted) {
  auto checkout = named("Checkout");
  BusinessTransactionRegistry::TransactionConfiguration devNodes;
  // Two things are needed for development mode on a request: this node's id in the transaction's
  // list and the mode switched on in the registry. The first requests below have only the list or
  // only the header's flag.
  devNodes.add_originatingnodesidsindevmode(kOurNode);
  registry_->applyTransactionConfiguration(*checkout, devNodes);
  setProperty("max-originating-concurrent-snapshots", "0");

  // Without development mode on the registry nothing changes.
  auto plain = start("");
  EXPECT_FALSE(plain->isDevMode());
  EXPECT_FALSE(plain->hasSnapshot());
  auto devHeader = start(kOurs + "*btid=7*devmodeenabled=true");
  EXPECT_FALSE(devHeader->isDevMode());

  registry_->setInstrumentationLevel("DEVELOPMENT");
  auto dev = start("");
  EXPECT_TRUE(dev->isDevMode());
  EXPECT_TRUE(dev->hasSnapshot());
  EXPECT_EQ(dev->snapshotTrigger(), SnapshotTrigger::ON_DEMAND);
  // The limit of 0 would refuse any ordinary snapshot, as it did for the first request. This one
  // is taken all the same, but it enters the concurrent count, so the other requests see the place
  // as used.
  EXPECT_EQ(registry_->snapshotOverflowHandler().concurrentOrigSnapshotsCount(), 1u);
  EXPECT_EQ(dev->correlationHeader().getValue("devmodeenabled"), "true");
  EXPECT_EQ(dev->correlationHeader().getValue("snapenable"), "true");
}

TEST_F(BusinessTransactionRegistryTest, ARefusedSnapshotCanStillBeRequired) {
  setProperty("max-continuing-concurrent-snapshots", "0");
  auto context = start(kOurs + "*btid=7*snapenable=true");
  EXPECT_FALSE(context->hasSnapshot());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Skipping snapshot for BT " + context->identityText() +
                              " (bt ID 7) as snapshot limit BT_SNAPSHOT_CONTINUING hit"));
  EXPECT_FALSE(logger_.contains("Taking a snapshot"));
  // A required snapshot does not ask the limits. It has the kind NONE and takes no place in the
  // continuing count, so there is none to give back later. The second call changes nothing.
  context->setSnapshotRequired();
  context->setSnapshotRequired();
  EXPECT_TRUE(context->hasSnapshot());
  EXPECT_EQ(context->snapshotKind(), SnapshotKind::BT_SNAPSHOT_NONE);
  EXPECT_EQ(registry_->snapshotOverflowHandler().concurrentContSnapshotsCount(), 0u);
}

// --- The outgoing header -----------------------------------------------------------------

class OutgoingHeaderTest : public BusinessTransactionRegistryTest {
 protected:
  // A backend of the given state, with controller id 44 unless UNREGISTERED.
  std::shared_ptr<Backend> backend(BackendState backendState) {
    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname("orders");
    info->mutable_resolutioninfo()->set_exitpointtype("HTTP");
    auto result = std::make_shared<Backend>(logger_, state_->agentState().metricRegistry(), 1, std::move(info), false);
    // The controller's answer is imitated by copying the backend's own information and adding id
    // 44, then updating with the wanted state. An unregistered backend skips this and has no id to
    // put into a header.
    if (backendState != BackendState::UNREGISTERED) {
      Backend::UnresolvedBackendCallInfo registered(result->info());
      registered.mutable_parent()->set_id(44);
      result->update(registered, backendState);
    }
    return result;
  }

  // Starts an HTTP exit call of the context and returns its outgoing text.
  std::string send(TestBusinessTransactionContext& context, BackendState backendState,
                   bool disabled = false) {
    // The order matters: the call writes its header text when it starts, so the real headers, the
    // backend and the disabling must all be in place before. The reference stays good because the
    // context owns the call.
    context.realHeaders = true;
    auto call = std::make_unique<ExitCall>(context, ExitCallKind::SYNCHRONOUS, "HTTP", "HTTP", "", false, "", -1);
    ExitCall& result = *call;
    context.exitCallCreated(std::move(call));
    result.setBackend(backend(backendState));
    if (disabled) result.disableCorrelation();
    result.start();
    // The text written at the start equals that of the context's specialised
    // copy.
    CorrelationHeader reference(std::string(), 0, logger_);
    // A second, empty header is filled from the context and must give the same text. This ties the
    // two ways of writing the header together, so a field added to one of them alone fails here.
    EXPECT_EQ(context.specialiseHeader(reference, result), result.outgoingHeader());
    EXPECT_EQ(reference.getExitGuid(), result.exitGuid());
    return result.outgoingHeader();
  }

  // The fields come in a fixed order and the tests compare the whole text. The timestamp is the
  // fixture's clock, so a test that moves the clock before the start cannot use this helper.
  std::string prefix(const std::string& transaction) {
    return std::string("appId=5*ctrlguid=ctrl-1*acctguid=") + kOurAccount + "*ts=1000000*" + transaction;
  }
};

TEST_F(OutgoingHeaderTest, AnOriginatingTierSendsItsOwnValuesAndOneHop) {
  named("Checkout");
  registerAs({{"Checkout", 12}});
  auto context = start("");
  // The hop starts at this tier, 6. The backend has an id but no tier behind it yet, so the
  // destination is written as a placeholder around id 44, the same id as in "unresolvedexitid".
  const std::string hop = "*unresolvedexitid=44*cidfrom=6*etypeorder=HTTP*cidto={[UNRESOLVED][44]}";
  EXPECT_EQ(send(*context, BackendState::REGISTERED),
            prefix("btid=12") + "*guid=" + context->requestGuid() + "*exitguid=1" + hop);
  // A sibling starts from the context's header again.
  EXPECT_EQ(send(*context, BackendState::REGISTERED),
            prefix("btid=12") + "*guid=" + context->requestGuid() + "*exitguid=2" + hop);

  auto unnamed = start("", "Unregistered");
  // This transaction has no id, so the receiver gets name and type instead of "btid". The exit
  // number begins at 1 again because each context counts its own calls.
  EXPECT_EQ(send(*unnamed, BackendState::REGISTERED),
            prefix("btname=Unregistered*bttype=NODEJS_WEB*mctype=auto*mcvalue=") + "*guid=" + unnamed->requestGuid() +
                "*exitguid=1" + hop);
}

TEST_F(OutgoingHeaderTest, DisabledUnregisteredAndInvalidCalls) {
  auto context = start("");
  // A call that cannot be correlated, through a missing backend id or by choice, tells the
  // receiver not to detect a transaction. An invalid backend gets an empty text, so nothing is
  // sent at all.
  EXPECT_EQ(send(*context, BackendState::UNREGISTERED), "notxdetect=true");
  EXPECT_EQ(send(*context, BackendState::REGISTERED, true), "notxdetect=true");
  EXPECT_EQ(send(*context, BackendState::INVALID), "");

  // An in-process call needs no backend: its own id 5 appears in the text as a thread hop and not
  // as a tier hop.
  auto inProcess = std::make_unique<ExitCall>(*context, 5);
  ExitCall& call = *inProcess;
  context->exitCallCreated(std::move(inProcess));
  call.start();
  EXPECT_NE(call.outgoingHeader().find("*tcip=5"), std::string::npos) << call.outgoingHeader();
}

TEST_F(OutgoingHeaderTest, AnotherApplicationsHeaderKeepsOnlyItsTimestamp) {
  // The caller's ids must not travel on as if they were this application's. At the start the
  // header is rewritten with application 5, this request's GUID, an empty chain and the local
  // name; only the original timestamp 55 stays.
  auto context = start(std::string("appId=7*acctguid=") + kOurAccount +
                       "*btid=3*ts=55*guid=upstream*cidfrom=1*cidto=6*etypeorder=HTTP*snapenable=true");
  const CorrelationHeader& header = context->correlationHeader();
  EXPECT_TRUE(header.isCrossApp());
  EXPECT_EQ(header.getValue("ts"), "55");
  EXPECT_EQ(header.getAppId(), kOurApp);
  EXPECT_TRUE(header.getExitChain().empty());
  EXPECT_EQ(header.getValue("guid"), context->requestGuid());
  EXPECT_EQ(header.getBtName(), "Checkout");

  // Without a transaction the header is left alone.
  auto unbound = TestBusinessTransactionContext::make("appId=7*btid=3", state_, kOurTier);
  // A copy is used, and its application id stays at 7: the update needs a transaction to write and
  // returns early without one.
  CorrelationHeader copy = unbound->correlationHeader();
  copy.updateFromContext(*unbound);
  EXPECT_EQ(copy.getAppId(), 7);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::TRACE,
                          "Skipping correlation header update as context has no Business transaction"));
}

TEST_F(OutgoingHeaderTest, EachTransactionSendsTheClockReadingOfItsStart) {
  // Repeated values, a step forward, a step back to 999 and a return are all included. A timestamp
  // text kept from an earlier start and reused wrongly would show in one of them.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1000000, "1000000"}, {1000000, "1000000"}, {1000001, "1000001"}, {999, "999"}, {1000001, "1000001"}};
  for (const auto& c : cases) {
    state_->setNow(c.first);
    auto context = start("");
    EXPECT_EQ(context->correlationHeader().getValue("ts"), c.second);
    EXPECT_NE(send(*context, BackendState::REGISTERED).find(std::string("*ts=") + c.second + "*"), std::string::npos);
  }
}

TEST_F(OutgoingHeaderTest, IdsChangedByARegistrationReachOnlyLaterTransactions) {
  auto before = start("");
  const std::string sentBefore = send(*before, BackendState::REGISTERED);
  ASSERT_EQ(sentBefore.rfind(prefix("btname="), 0), 0u) << sentBefore;
  CorrelationHeader kept = before->correlationHeader();

  NodeIdentity& node = state_->agentState().nodeIdentity();
  // The identity changes while the first context lives. Its header must not follow: parts of one
  // transaction sent with two different application ids could not be joined by the receiver.
  node.applicationId = 8;
  node.accountGUID = kFriend;
  node.controllerGUID = "ctrl-2";
  auto after = start("");
  EXPECT_EQ(send(*after, BackendState::REGISTERED).rfind("appId=8*ctrlguid=ctrl-2*acctguid=" + kFriend + "*", 0), 0u);

  // The header made before keeps the ids it was written with, also in a copy
  // that outlives its context.
  std::string again = send(*before, BackendState::REGISTERED);
  // The second call of the same context differs only in its number. Replacing the 10 characters
  // "exitguid=2" with "exitguid=1" makes the texts comparable as a whole, including all the old
  // ids.
  EXPECT_EQ(again.replace(again.find("exitguid=2"), 10, "exitguid=1"), sentBefore);
  const std::string guid = before->requestGuid();
  // The header is moved out and copied back before its context goes away, so both objects must
  // hold what they need themselves and not refer to the context or to the node's present identity.
  CorrelationHeader moved = std::move(kept);
  kept = moved;
  before.reset();
  EXPECT_EQ(kept.getGuid(), guid);
  EXPECT_EQ(moved.getGuid(), guid);
  EXPECT_EQ(kept.getAppId(), kOurApp);
  EXPECT_EQ(kept.getAccountGuid(), kOurAccount);
  EXPECT_EQ(kept.getValue("ctrlguid"), "ctrl-1");
  // Changing one value leaves the others.
  kept.setValue("acctguid", kFriend);
  kept.setValue("appId", "9");
  EXPECT_EQ(kept.toString().rfind("appId=9*ctrlguid=ctrl-1*acctguid=" + kFriend + "*ts=1000000*", 0), 0u)
      << kept.toString();
  EXPECT_EQ(after->correlationHeader().getAccountGuid(), kFriend);
}


// --- EUM fields --------------------------------------------------------------------------

TEST_F(BusinessTransactionRegistryTest, EumFieldsOfARegisteredOriginatingTransaction) {
  named("Checkout");
  // Started before the registration, which names only "Checkout". This transaction stays without
  // an id, so it gets no fields although EUM is enabled for it.
  auto pendingContext = start("", "Pending");
  pendingContext->setEumEnabled(true);
  registerAs({{"Checkout", 42}});
  auto context = start("");
  BusinessTransactionRegistry::EumPairs pairs;
  // Both conditions are tried one at a time: this context has an id but EUM is off, the next has
  // EUM on but no id. Neither call uses up a request number, as the first filled answer still ends
  // in 1.
  registry_->getEumMetadata(*context, false, pairs);  // EUM not enabled
  registry_->getEumMetadata(*pendingContext, false, pairs);  // no id yet
  EXPECT_TRUE(pairs.empty());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "EUM disabled for " + context->identityText()));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "EUM disabled for " + pendingContext->identityText()));

  EumConfig& eum = state_->eumConfig();
  const std::string prefix = eum.clientRequestGuidPrefix();
  context->setEumEnabled(true);
  // The average of 10 and 15 is 12.5, which is sent rounded as "13".
  context->businessTransaction().recordResponseTime(10);
  context->businessTransaction().recordResponseTime(15);
  registry_->getEumMetadata(*context, false, pairs);
  using Pairs = BusinessTransactionRegistry::EumPairs;
  EXPECT_EQ(pairs, (Pairs{{"btId", "42"}, {"clientRequestGuid", prefix + "1"}, {"btERT", "13"}}));
  EXPECT_EQ(context->clientRequestGuid(), prefix + "1");

  // Short names; a snapshot, an error and the account name add their fields.
  EUMConfiguration configuration;
  configuration.set_enabled(true);
  configuration.set_globalaccountname("acme");
  eum.update(configuration);
  context->setSnapshotRequired();
  context->reportError("", "TypeError", "boom", "boom", "", "", {}, 0, true, false);
  ASSERT_TRUE(context->hasErrors());
  // The list is emptied so that the comparison sees the second answer alone. Its GUID ends in 2:
  // every answered call takes the next number, even for the same context.
  pairs.clear();
  registry_->getEumMetadata(*context, true, pairs);
  EXPECT_EQ(pairs, (Pairs{{"i", "42"}, {"g", prefix + "2"}, {"e", "13"}, {"s", "f"}, {"h", "e"}, {"n", "acme"}}));
}

}  // namespace
}  // namespace agent
}  // namespace zent
