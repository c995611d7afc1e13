// The end-user-monitoring fields of a transaction context over the real EUM
// configuration and response-time statistics.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"
#include "app_agent/eum_config.h"
#include "app_agent/exit_calls/exit_call.h"
#include "support/context_test_fixture.h"

namespace zent {
namespace agent {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The tests read the fields as an ordered list of name and value pairs, so both the order and the
// absence of a field are checked. Expected request guids combine the configuration's real prefix
// with a sequence number, which lets a test state the number without knowing the prefix.
class ContextEumTest : public testing::ContextTest {
 protected:
  // Starts from an empty list on each call, because appendEumMetadata adds to the list it is
  // given.
  Fields fields(BusinessTransactionContext& ctx, bool shortForm) {
    Fields out;
    ctx.appendEumMetadata(shortForm, out);
    return out;
  }
  std::string guid(std::int64_t sequence) const {
    return state_->eumConfig().clientRequestGuidPrefix() + std::to_string(sequence);
  }
};

// Each context lacks something different: the first has the flag but no transaction id, the second
// an id but no flag, and the third no transaction at all.
TEST_F(ContextEumTest, DisabledWithoutTheFlagOrATransactionId) {
  auto unregistered = started(transaction());
  unregistered->setEumEnabled(true);
  auto notEnabled = started(transaction(42));
  auto unbound = context();
  unbound->setEumEnabled(true);
  for (auto* ctx : {unregistered.get(), notEnabled.get(), unbound.get()}) {
    logger_.clear();
    EXPECT_TRUE(fields(*ctx, false).empty());
    EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "EUM disabled for " + ctx->identityText()));
  }
  // The refused requests used no number, so the sequence has no gaps from them.
  EXPECT_EQ(0, state_->eumConfig().clientRequestCounter());
}

TEST_F(ContextEumTest, FieldsInOrderInBothFormsWithASequenceAcrossContexts) {
  auto bt = transaction(42);
  bt->recordResponseTime(12);
  bt->recordResponseTime(13);  // 12.5 is written as 13
  auto plain = started(bt);
  plain->setEumEnabled(true);
  // Without a snapshot, an error or an account name these three fields are all there is.
  EXPECT_EQ((Fields{{"btId", "42"}, {"clientRequestGuid", guid(1)}, {"btERT", "13"}}), fields(*plain, false));
  EXPECT_EQ(guid(1), plain->clientRequestGuid());

  EUMConfiguration configuration;
  configuration.set_globalaccountname("acme");
  // The account name is set after the first context was read, and appears as "n" in the fields
  // read from here on.
  state_->eumConfig().update(configuration);
  auto busy = started(bt);
  busy->setEumEnabled(true);
  busy->createSnapshot();
  auto call = std::make_unique<ExitCall>(*busy, ExitCallKind::SYNCHRONOUS, "HTTP", "sub", "", false, "", -1);
  // The error is on the exit call, not on the transaction, and still produces the "h" field.
  call->addError("", "Timeout", "", "timed out", {}, 0, true);
  busy->exitCallCreated(std::move(call));
  EXPECT_EQ((Fields{{"i", "42"}, {"g", guid(2)}, {"e", "13"}, {"s", "f"}, {"h", "e"}, {"n", "acme"}}),
            fields(*busy, true));
  // The context keeps the guid it wrote, so later readers get the same number.
  EXPECT_EQ(guid(2), busy->clientRequestGuid());

  // An error on the transaction itself counts too; no call yet in the
  // interval reads 0.
  auto other = started(transaction(43, "Other"));
  other->setEumEnabled(true);
  // Reported as not counting as an error, it sets "h" all the same. There is no "s" field because
  // this context has no snapshot, and the guid moves on to 3 although the transaction is a
  // different one.
  other->reportError("", "E", "", "m", "", "", {}, 0, false, true);
  EXPECT_EQ((Fields{{"i", "43"}, {"g", guid(3)}, {"e", "0"}, {"h", "e"}, {"n", "acme"}}), fields(*other, true));
}

}  // namespace
}  // namespace agent
}  // namespace zent
