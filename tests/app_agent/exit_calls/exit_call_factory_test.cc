// The exit-call factory over the real diagnostic registry and a transaction
// context: each kind and an invalid one, with no ADD key and with a key whose
// thread-task item is queued, registered or refused.

#include "app_agent/exit_calls/exit_call_factory.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentObjectsRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/exit_calls/exit_call.h"
#include "support/capturing_logger.h"
#include "support/fake_transaction_sources.h"
#include "support/test_business_transaction_context.h"

namespace zent {
namespace agent {
namespace {

namespace objects = zentrovalis::pb::Agent::Objects;
using testing::CapturingLogger;
using testing::FakeRegistryServices;
using testing::TestAppAgentState;
using testing::TestBusinessTransactionContext;

class ExitCallFactoryTest : public ::testing::Test {
 protected:
  ExitCallFactoryTest()
      : state_(std::make_shared<TestAppAgentState>(logger_)),
        registry_(*state_),
        factory_(state_->diagnosticRegistry(), registry_),
        context_(TestBusinessTransactionContext::make("", state_)) {
    state_->testState().setInitialConfigUpdateReceived(true);
  }

  DiagnosticRegistry& diagnostics() { return state_->diagnosticRegistry(); }

  // Sends the queued thread-task items and answers the key with the id.
  void answer(const std::string& key, std::int64_t id) {
    objects::RegistrationRequest request;
    diagnostics().fillRegistrationRequest(*request.mutable_addstoregister());
    objects::RegistrationResponse response;
    auto* group = response.add_applicationdiagnosticdatagroups();
    group->set_type(static_cast<objects::ApplicationDiagnosticDataType>(kDiagnosticTypeThreadTask));
    auto* entry = group->add_applicationdiagnosticdatas();
    entry->set_name(key);
    entry->set_id(id);
    diagnostics().processRegistrationResponse(response.applicationdiagnosticdatagroups());
  }

  CapturingLogger logger_;
  std::shared_ptr<TestAppAgentState> state_;
  FakeRegistryServices registry_;
  ExitCallFactory factory_;
  std::shared_ptr<TestBusinessTransactionContext> context_;
};

TEST_F(ExitCallFactoryTest, KindsAndAddKeys) {
  enum class Add { NONE, QUEUED, REGISTERED, REFUSED, CONTROLLER_LIMITED };
  const struct {
    const char* name;
    std::int32_t kind;
    Add add;
    std::int64_t addId;
    bool correlationDisabled;
    std::vector<std::int64_t> ensured;
    LogLevel addLevel;     // of the ADD key line, when there is one
    const char* addLine;   // null: none
    const char* madeLine;  // "%1%": the exit call's address; null: no call
  } cases[] = {
      {"sync, no key", 0, Add::NONE, -1, false, {-1}, LogLevel::INFO, nullptr,
       "Created exit call %1% of type HTTP/sub, category cat, addKey \"\", addId -1 for transaction %2%"},
      {"async, queued", 1, Add::QUEUED, -1, true, {}, LogLevel::INFO, "ADD key %3% not yet registered",
       "Created async exit call %1% of type HTTP/sub, category cat, addKey \"%3%\", addId -1 for transaction %2%"},
      {"in process, registered", 2, Add::REGISTERED, 7, false, {7}, LogLevel::INFO, nullptr,
       "Created async in process exit call %1% with addKey \"%3%\", addId 7 for transaction %2%"},
      {"sync, refused", 0, Add::REFUSED, -1, true, {}, LogLevel::WARN, "ADD key %3% failed to register",
       "Created exit call %1% of type HTTP/sub, category cat, addKey \"%3%\", addId -1 for transaction %2%"},
      {"invalid, no key", 3, Add::NONE, -1, false, {}, LogLevel::INFO, nullptr, nullptr},
      {"invalid, queued", -1, Add::QUEUED, -1, false, {}, LogLevel::INFO, "ADD key %3% not yet registered",
       nullptr},
      // Last: the controller's limit stops the registration of every later thread task.
      {"async, controller-limited", 1, Add::CONTROLLER_LIMITED, -1, true, {}, LogLevel::WARN,
       "ADD key %3% failed to register",
       "Created async exit call %1% of type HTTP/sub, category cat, addKey \"%3%\", addId -1 for transaction %2%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key of its own per case, so that each starts new.
    const std::string key = c.add == Add::NONE ? "" : "task-" + std::to_string(&c - cases);
    if (c.add == Add::REGISTERED || c.add == Add::REFUSED || c.add == Add::CONTROLLER_LIMITED) {
      ASSERT_TRUE(diagnostics().registerThreadTask(key).queuedForRegistration());
      answer(key, c.add == Add::REGISTERED ? 7 : c.add == Add::REFUSED ? -1 : -3);
    }
    registry_.ensuredThreadTasks.clear();
    logger_.clear();
    std::unique_ptr<ExitCall> call = factory_.create(c.kind, *context_, "HTTP", "sub", "cat", "svc", key, false);

    if (c.addLine) {
      EXPECT_TRUE(logger_.has("agent", c.addLevel, formatLog(c.addLine, "", "", key)));
    } else {
      EXPECT_FALSE(logger_.contains("ADD key"));
    }
    if (!key.empty()) {
      // The key was looked up (and, when new, queued) whatever the kind.
      EXPECT_EQ(c.add == Add::QUEUED, diagnostics().registerThreadTask(key).queuedForRegistration());
    }
    EXPECT_EQ(c.ensured, registry_.ensuredThreadTasks);
    if (!c.madeLine) {
      EXPECT_EQ(nullptr, call);
      EXPECT_TRUE(logger_.has("agent", LogLevel::WARN, formatLog("Invalid exit call type %1% passed", c.kind)));
      continue;
    }
    ASSERT_NE(nullptr, call);
    EXPECT_EQ(c.addId, call->addId());
    EXPECT_EQ(c.correlationDisabled, call->correlationDisabled());
    EXPECT_EQ(c.kind, static_cast<std::int32_t>(call->kind()));
    if (call->kind() != ExitCallKind::ASYNCHRONOUS_IN_PROCESS) {
      EXPECT_EQ("HTTP", call->exitType());
      EXPECT_EQ("sub", call->exitSubType());
    }
    EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, formatLog(c.madeLine, hexId(call.get()), context_->logIdentity(), key)));
  }
}

// The same key, first while its item waits for the controller, then once the
// controller gave it id 7.
TEST_F(ExitCallFactoryTest, KeyRegisteredBetweenTwoCalls) {
  auto first = factory_.create(1, *context_, "HTTP", "HTTP", "", "", "task-9", true);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(-1, first->addId());
  EXPECT_TRUE(first->correlationDisabled());

  answer("task-9", 7);
  auto second = factory_.create(1, *context_, "HTTP", "HTTP", "", "", "task-9", true);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(7, second->addId());
  EXPECT_FALSE(second->correlationDisabled());
  EXPECT_EQ(std::vector<std::int64_t>{7}, registry_.ensuredThreadTasks);
}

// The registry keeps a thread task's tier metrics once made: it is asked
// again only when the task differs from the last one asked for.
TEST_F(ExitCallFactoryTest, ThreadTaskMetricsEnsuredWhenTheTaskChanges) {
  ASSERT_TRUE(diagnostics().registerThreadTask("task-7").queuedForRegistration());
  answer("task-7", 7);
  for (const char* key : {"", "", "task-7", "task-7", "", "task-7"}) {
    ASSERT_NE(nullptr, factory_.create(2, *context_, "HTTP", "HTTP", "", "", key, true));
  }
  EXPECT_EQ((std::vector<std::int64_t>{-1, 7, -1, 7}), registry_.ensuredThreadTasks);
}

TEST_F(ExitCallFactoryTest, ThrowingLoggerDoesNotStopCreation) {
  logger_.throwOnLog("sink full", false);
  auto call = factory_.create(0, *context_, "DB", "DB", "", "orders", "task-2", false);
  ASSERT_NE(nullptr, call);
  EXPECT_TRUE(call->correlationDisabled());
  EXPECT_FALSE(logger_.errors().empty());
}

}  // namespace
}  // namespace agent
}  // namespace zent
