/*
 * Checks the correlation header text that an exit call sends on, derived from the header of the
 * context it starts in. A context header is built from an incoming text plus the context's own
 * values, then a copy is specialised for one call with updateForExitCall, leaving the context
 * usable for sibling calls. The outgoing and valueOf helpers also compare that copy with
 * outgoingTextFor, which writes the same text without copying. Backend state, the call's flags and
 * the owner's properties decide what is added. Properties live in the fixture, so a change lasts
 * until the test sets it back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"
#include "app_agent/backends/backend.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/correlation_header.h"
#include "support/capturing_logger.h"
#include "support/fake_exit_call_owner.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::FakeExitCallOwner;

// Shows up as the origin of the hop a call adds (cidfrom=9), and as the last destination in
// several incoming chains, such as cidto=2,9.
constexpr std::int64_t kOurComponent = 9;

// Real exit calls to real backends; the header is the context's header that
// each call copies.
class OutgoingExitCallHeaderTest : public ::testing::Test {
 protected:
  OutgoingExitCallHeaderTest() : state_(logger_), filters_(logger_), owner_(&filters_) {}

  // A backend with controller id 44 in the state; with the given component
  // and destination application ids.
  std::shared_ptr<Backend> backend(BackendState backendState, std::int64_t component = 0,
                                   std::int64_t application = 0) {
    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname("orders");
    info->mutable_resolutioninfo()->set_exitpointtype("HTTP");
    auto b = std::make_shared<Backend>(logger_, state_.metricRegistry(), 1, std::move(info), false);
    // An unregistered backend skips the update and so never gets the id 44.
    if (backendState != BackendState::UNREGISTERED) {
      Backend::UnresolvedBackendCallInfo registered(b->info());
      // This id is what the tests find again in unresolvedexitid=44 and in
      // cidto={[UNRESOLVED][44]}.
      registered.mutable_parent()->set_id(44);
      // Zero means the field is left unset, which lets a test build a resolved backend that has
      // neither id.
      if (component != 0) registered.set_applicationcomponentid(component);
      if (application != 0) registered.set_destinationapplicationid(application);
      if (backendState == BackendState::FEDERATED) {
        Backend::FederatedBackendResolution federated;
        federated.set_acctguid("fed-acct");
        federated.set_appid("77");
        b->update(registered, federated, backendState);
      } else {
        b->update(registered, backendState);
      }
    }
    return b;
  }

  // An addId of -1 stands for a call without an id for thread correlation: such a call adds
  // nothing to "tcop".
  std::unique_ptr<ExitCall> call(std::shared_ptr<Backend> b, const std::string& type = "HTTP",
                                 const std::string& subtype = "HTTP", std::int64_t addId = -1) {
    auto c = std::make_unique<ExitCall>(owner_, ExitCallKind::SYNCHRONOUS, type, subtype, "", false, "", addId);
    c->setBackend(std::move(b));
    // Raised after construction. The first call of a test goes out with exitguid=1 and the next
    // with exitguid=2.
    ++owner_.count;
    return c;
  }

  // An in-process call gets no type and no backend, so its header takes on no hop.
  std::unique_ptr<ExitCall> inProcess(std::int64_t addId) {
    auto c = std::make_unique<ExitCall>(owner_, addId);
    ++owner_.count;
    return c;
  }

  // The context's header after its own values were written.
  CorrelationHeader contextHeader(const std::string& incoming = "") {
    // An empty incoming text makes this the originating tier; otherwise the values set below
    // replace those received under the same keys.
    CorrelationHeader h(incoming, kOurComponent, logger_);
    h.setValue("appId", "3");
    h.setValue("ctrlguid", "ctrl");
    h.setValue("acctguid", "acct");
    h.setValue("ts", "100");
    h.setValue("btid", "12");
    h.setValue("guid", "g");
    return h;
  }

  // The text an exit call of the header sends: the copy's, checked against
  // the text written without the copy.
  std::string outgoing(const CorrelationHeader& context, const ExitCall& exitCall) {
    // The change is made on a copy because the context's header must not pick up this call's hop.
    CorrelationHeader copy(context);
    copy.updateForExitCall(exitCall, owner_.limits);
    expectDirectTextEquals(context, exitCall, copy);
    return copy.toString();
  }

  // A missing key reads as "", so an expected "" does not by itself tell an absent key from an
  // empty one.
  std::string valueOf(const CorrelationHeader& context, const ExitCall& exitCall, const std::string& key) {
    CorrelationHeader copy(context);
    copy.updateForExitCall(exitCall, owner_.limits);
    expectDirectTextEquals(context, exitCall, copy);
    return copy.getValue(key);
  }

  // The text and exit GUID written straight from the context's header equal
  // those of its specialised copy.
  void expectDirectTextEquals(const CorrelationHeader& context, const ExitCall& exitCall,
                              const CorrelationHeader& copy) {
    // Starts with a wrong value so that a writer that leaves the exit GUID untouched is noticed,
    // even where the copy's GUID is empty.
    std::string exitGuid = "stale";
    const std::string direct =
        context.outgoingTextFor(CorrelationHeader::exitHopOf(exitCall, owner_.limits, logger_), exitGuid);
    EXPECT_EQ(direct, copy.toString());
    EXPECT_EQ(exitGuid, copy.getExitGuid());
  }

  // The declaration order matters: state_ and filters_ are constructed with logger_, and owner_
  // with a pointer to filters_, so each must come after what it uses.
  CapturingLogger logger_;
  testing::TestAgentState state_;
  DataFilterSet filters_;
  FakeExitCallOwner owner_;
};

TEST_F(OutgoingExitCallHeaderTest, OriginatingTierAndSiblingCalls) {
  const auto context = contextHeader();
  auto registered = backend(BackendState::REGISTERED);
  auto first = call(registered);
  EXPECT_EQ(outgoing(context, *first),
            "appId=3*ctrlguid=ctrl*acctguid=acct*ts=100*btid=12*guid=g*exitguid=1*unresolvedexitid=44*cidfrom=9*"
            "etypeorder=HTTP*cidto={[UNRESOLVED][44]}");
  auto second = call(registered);  // a sibling sees only its own hop
  EXPECT_EQ(outgoing(context, *second),
            "appId=3*ctrlguid=ctrl*acctguid=acct*ts=100*btid=12*guid=g*exitguid=2*unresolvedexitid=44*cidfrom=9*"
            "etypeorder=HTTP*cidto={[UNRESOLVED][44]}");

  // With btid gone, the transaction is described by name and type. Both are set after guid but
  // written before it, so the text does not follow the order of the setValue calls; mctype=auto
  // and an empty mcvalue are added without being set here.
  auto named = contextHeader();
  named.removeValue("btid");
  named.setValue("btname", "checkout");
  named.setValue("bttype", "NODEJS_WEB");
  const std::string text = outgoing(named, *first);
  EXPECT_NE(text.find("ts=100*btname=checkout*bttype=NODEJS_WEB*mctype=auto*mcvalue=*guid=g"), std::string::npos)
      << text;

  // The HTTP calls above have equal type and subtype, and their full texts carry no esubtype.
  auto db = call(registered, "DB", "postgres");
  EXPECT_EQ(valueOf(context, *db, "esubtype"), "postgres");  // differs from the type
}

TEST_F(OutgoingExitCallHeaderTest, DestinationByBackendState) {
  const auto context = contextHeader();
  struct Case {
    BackendState state;
    std::int64_t component;
    std::int64_t application;
    const char* cidto;
    const char* btcomp;
  };
  // A component id is sent as it is and also as btcomp; an application id gets the prefix "A", so
  // 9 becomes "A9". A federated backend gives "Ex", the account, ":" and the application: "Ex" +
  // "fed-acct" + ":" + "77". A registered but unresolved one is named by its own id.
  const Case cases[] = {
      {BackendState::RESOLVED, 15, 0, "15", "15"},
      {BackendState::RESOLVED, 0, 9, "A9", ""},
      {BackendState::RESOLVED, 0, 0, "", ""},
      {BackendState::FEDERATED, 0, 0, "Exfed-acct:77", ""},
      {BackendState::REGISTERED, 0, 0, "{[UNRESOLVED][44]}", ""},
  };
  for (const auto& c : cases) {
    auto exitCall = call(backend(c.state, c.component, c.application));
    EXPECT_EQ(valueOf(context, *exitCall, "cidto"), c.cidto) << static_cast<int>(c.state) << " " << c.component;
    EXPECT_EQ(valueOf(context, *exitCall, "btcomp"), c.btcomp);
  }
  // Caused by the row with neither id. The logger keeps its lines over the whole loop, so one
  // check afterwards is enough.
  EXPECT_TRUE(logger_.has("agent", LogLevel::WARN,
                          "Resolved backend 44 has neither application component id nor destination application id"));
}

TEST_F(OutgoingExitCallHeaderTest, DisabledCallsSendOnlyNoTxDetect) {
  const auto context = contextHeader();
  auto disabled = call(backend(BackendState::REGISTERED));
  disabled->disableCorrelation();
  // Nothing of the context survives, not even the transaction's id.
  EXPECT_EQ(outgoing(context, *disabled), "notxdetect=true");
  EXPECT_TRUE(logger_.has("agent", LogLevel::TRACE,
                          "Using disabled correlation header since it has been disabled for this exit call"));

  // The sent text is the same as for a disabled call, but the cause differs, and the log line
  // names the backend.
  auto unregistered = call(backend(BackendState::UNREGISTERED));
  EXPECT_EQ(outgoing(context, *unregistered), "notxdetect=true");
  EXPECT_TRUE(logger_.contains("Using disabled correlation header as backend "));
  EXPECT_TRUE(logger_.contains("\"orders\""));

  // Disabling resolution, unlike disabling correlation, keeps the header and adds a flag to it.
  auto resolution = call(backend(BackendState::REGISTERED));
  resolution->disableResolution();
  EXPECT_EQ(valueOf(context, *resolution, "donotresolve"), "true");
  // The flag belongs to the single call: one that the context itself carries is not passed on to a
  // call that has resolution enabled.
  auto withFlag = contextHeader();
  withFlag.setValue("donotresolve", "true");
  auto plain = call(backend(BackendState::REGISTERED));
  const std::string text = outgoing(withFlag, *plain);
  EXPECT_EQ(text.find("donotresolve"), std::string::npos) << text;
}

TEST_F(OutgoingExitCallHeaderTest, ContinuingChainGrowsByOneHop) {
  // One hop has been made, from component 1 to 9, which is this component.
  const auto incoming = contextHeader("appId=3*acctguid=acct*btid=12*cidfrom=1*cidto=9*etypeorder=HTTP*exitguid=4");
  // The expected values below are these with one element appended, so the test shows growth rather
  // than a rebuilt chain.
  const std::string cidfrom = incoming.getValue("cidfrom");
  const std::string cidto = incoming.getValue("cidto");
  const std::string types = incoming.getValue("etypeorder");
  auto db = call(backend(BackendState::REGISTERED), "DB", "DB");
  CorrelationHeader copy(incoming);
  copy.updateForExitCall(*db, owner_.limits);
  EXPECT_EQ(copy.getValue("cidfrom"), cidfrom + ",9");
  EXPECT_EQ(copy.getValue("cidto"), cidto + ",{[UNRESOLVED][44]}");
  EXPECT_EQ(copy.getValue("etypeorder"), types + ",DB");
  // Exit GUIDs are joined with "|" where the chain lists use ",": the incoming 4, then this call's
  // number 1.
  EXPECT_EQ(copy.getValue("exitguid"), "4|1");
}

TEST_F(OutgoingExitCallHeaderTest, ThreadCorrelation) {
  // In process: "tcip" gets the call's id, after the incoming ones while the
  // chain is carried.
  auto bare = inProcess(5);
  EXPECT_EQ(valueOf(contextHeader(), *bare, "tcip"), "5");
  const auto withTcip = contextHeader("appId=3*acctguid=acct*btid=12*tcip=4");
  auto inside = inProcess(5);
  EXPECT_EQ(valueOf(withTcip, *inside, "tcip"), "4,5");
  EXPECT_EQ(valueOf(withTcip, *inside, "cidfrom"), "");  // no hop in process
  // The context and the call both exist already, yet the next result changes from "4,5" to "5":
  // the property is consulted when a call's header is made, not when the context is built.
  owner_.properties.updateProperty("support-thread-addId-chain", "0");
  EXPECT_EQ(valueOf(withTcip, *inside, "tcip"), "5");
  // Set back because the next part expects incoming ids to be carried.
  owner_.properties.updateProperty("support-thread-addId-chain", "1");

  // Across processes: the last element's ids and the call's id, at the hop
  // after the incoming chain; "tcip" stays home.
  const auto chained = contextHeader(
      "appId=3*acctguid=acct*btid=12*cidfrom=1,2*cidto=2,9*etypeorder=HTTP,HTTP*tcip=4,5");
  // Two hops came in, and the third element stands for the hop still to be made, so it has no
  // destination. That is why the outgoing ids below are numbered 3.
  ASSERT_EQ(chained.getExitChain().size(), 3u);
  ASSERT_TRUE(chained.getExitChain().back().to().empty());
  auto out = call(backend(BackendState::REGISTERED), "HTTP", "HTTP", 9);
  // Each id is written as hop:id. The incoming "tcip" 4 and 5 give 3:4 and 3:5, and the call's own
  // id 9 gives 3:9.
  EXPECT_EQ(valueOf(chained, *out, "tcop"), "3:4,3:5,3:9");
  EXPECT_EQ(valueOf(chained, *out, "tcip"), "");
  auto noId = call(backend(BackendState::REGISTERED));
  EXPECT_EQ(valueOf(chained, *noId, "tcop"), "3:4,3:5");  // trailing "," dropped
  owner_.properties.updateProperty("support-thread-addId-chain", "0");
  // With the chain switched off, the incoming ids 4 and 5 are left out and only the call's own id
  // remains.
  EXPECT_EQ(valueOf(chained, *out, "tcop"), "3:9");
  EXPECT_EQ(valueOf(chained, *noId, "tcop"), "");  // unchanged: absent
  owner_.properties.updateProperty("support-thread-addId-chain", "1");

  // Without correlation and without an id nothing is added.
  EXPECT_EQ(valueOf(contextHeader(), *noId, "tcop"), "");
  // With no incoming chain the call makes the first hop, hence 1:7.
  auto plainId = call(backend(BackendState::REGISTERED), "HTTP", "HTTP", 7);
  EXPECT_EQ(valueOf(contextHeader(), *plainId, "tcop"), "1:7");
}

TEST_F(OutgoingExitCallHeaderTest, ThreadCorrelationWithNothingToCarry) {
  // "tcip" present but empty: thread correlation without an element, and an
  // empty chain; the call still gets its header.
  const auto empty = contextHeader("appId=3*acctguid=acct*btid=12*tcip=*tcop=1:3");
  // The presence of "tcip" is enough to count as thread correlation, even when it is empty.
  // Together with an empty chain there is no last element to take ids from, and the calls below
  // must cope with that.
  ASSERT_TRUE(empty.hasThreadCorrelation());
  ASSERT_TRUE(empty.getExitChain().empty());
  auto noId = call(backend(BackendState::REGISTERED));
  EXPECT_EQ(valueOf(empty, *noId, "tcop"), "1:3");  // nothing added, no "," dropped from the old value
  auto withId = call(backend(BackendState::REGISTERED), "HTTP", "HTTP", 8);
  // An empty chain still makes this hop 1, and the new entry goes after the value received.
  EXPECT_EQ(valueOf(empty, *withId, "tcop"), "1:3,1:8");
  const auto bare = contextHeader("appId=3*acctguid=acct*btid=12*tcip=");
  EXPECT_EQ(valueOf(bare, *noId, "tcop"), "");
  // Proves that the full header was sent; the disabled form holds only notxdetect=true.
  EXPECT_NE(outgoing(bare, *noId).find("exitguid="), std::string::npos);
}

// The text written straight from the context's header equals the text of its
// specialised copy, for contexts of many shapes and calls of every kind.
TEST_F(OutgoingExitCallHeaderTest, DirectTextEqualsTheSpecialisedCopy) {
  const std::string acct = "*acctguid=acct";
  // The texts vary keys that are absent, present but empty, or filled, and add odd shapes such as
  // a trailing comma in tcop, a doubled appId and chain ids that are not numbers. The total
  // checked at the end counts 17 texts, so adding or removing one means changing that number.
  const std::string incoming[] = {
      "",  // originating
      "appId=3" + acct + "*btid=12*exitguid=4",
      "appId=3" + acct + "*btid=12*cidfrom=1*cidto=9*etypeorder=HTTP*exitguid=4*unresolvedexitid=7",
      "appId=3" + acct + "*btname=checkout*bttype=NODEJS_WEB*btcomp=15*cidfrom=1*cidto=A4*etypeorder=HTTP*esubtype=",
      "appId=3" + acct + "*btid=12*cidfrom=1,2*cidto=2,Exfed:7*etypeorder=HTTP,DB*esubtype=postgres*exitguid=1|2",
      "appId=3" + acct + "*btid=12*cidfrom=1*cidto={[UNRESOLVED][5]}*etypeorder=JMS*esubtype=JMS",
      "appId=3" + acct + "*btid=12*cidfrom=1*cidto=2*etypeorder=HTTP*donotresolve=true",
      "appId=3" + acct + "*btid=12*cidfrom=1,2*cidto=2,9*etypeorder=HTTP,HTTP*tcip=4,5*tcop=1:3",
      "appId=3" + acct + "*btid=12*cidfrom=1*cidto=2*etypeorder=HTTP*tcop=1:3,1:4*tcip=",
      "appId=3" + acct + "*btid=12*tcop=1:3,*tcip=6",
      "appId=3" + acct + "*btid=12*tcip=*cidto=*etypeorder=",
      "appId=3" + acct + "*btid=12*notxdetect=true*debug=on",
      "appId=3" + acct + "*btid=12*notxdetect=*debug=",
      "appId=3" + acct + "*btid=12*notxdetect=false*debug=on*cidfrom=1*cidto=2*etypeorder=HTTP",
      "appId=3" + acct + "*btid=*btname=a*snapenable=true*devmodeenabled=true*debug=x*other=y*exitguid=",
      "appId=8*acctguid=elsewhere*ts=5*btid=12*cidfrom=1*cidto=2*etypeorder=HTTP*exitguid=2*tcip=1",
      "appId=3, appId=3" + acct + "*btid=12*cidfrom=x*cidto=y*etypeorder=HTTP",  // a broken chain
  };
  // What the context does to its header before calls start.
  enum Context { kAsReceived, kOwnValues, kSnapshot, kCrossApp, kExitGuidRead, kContextCount };

  // One backend for each way a destination is written, shared by many calls; unregistered leads to
  // the disabled header.
  auto registered = backend(BackendState::REGISTERED);
  auto component = backend(BackendState::RESOLVED, 15);
  auto application = backend(BackendState::RESOLVED, 0, 9);
  auto noIds = backend(BackendState::RESOLVED);
  auto federated = backend(BackendState::FEDERATED);
  auto unregistered = backend(BackendState::UNREGISTERED);
  std::vector<std::unique_ptr<ExitCall>> calls;
  // The elements are spelled as std::int64_t so that the list deduces one type, the one the
  // helpers take. -1 gives calls without an id and 21 calls with one.
  for (std::int64_t addId : {std::int64_t{-1}, std::int64_t{21}}) {
    for (const auto& b : {registered, component, application, noIds, federated, unregistered}) {
      calls.push_back(call(b, "HTTP", "HTTP", addId));
      calls.push_back(call(b, "DB", "postgres", addId));
      // Empty type and subtype, to compare both ways of writing when a call has no type to report.
      calls.push_back(call(b, "", "", addId));
    }
    calls.push_back(call(registered, "JMS", "JMS", addId));
    // back() is the call just added, so each disable line has to follow its own push_back
    // directly.
    calls.back()->disableResolution();
    calls.push_back(call(component, "HTTP", "HTTP", addId));
    calls.back()->disableCorrelation();
    calls.push_back(inProcess(addId));
    calls.push_back(inProcess(addId));
    calls.back()->disableResolution();
    calls.push_back(inProcess(addId));
    calls.back()->disableCorrelation();
  }

  // Guards against a loop that silently runs too few rounds. Each id gives 6 * 3 + 5 = 23 calls,
  // 46 for both, so 2 * 17 * 5 * 46 = 7820 comparisons are expected.
  int compared = 0;
  for (const char* chain : {"1", "0"}) {
    owner_.properties.updateProperty("support-thread-addId-chain", chain);
    for (const std::string& text : incoming) {
      for (int shape = 0; shape < kContextCount; ++shape) {
        // Built anew for each shape, because the steps below change the header.
        CorrelationHeader context(text, kOurComponent, logger_);
        // The reset comes before the values are written; done afterwards, it would act on the
        // context's own values too.
        if (shape == kCrossApp) context.resetKeepingTimestamp();
        // Every shape but the first gets these values, so the snapshot, cross-app and GUID-read
        // shapes each add one step to kOwnValues.
        if (shape != kAsReceived) {
          // Each key's name serves as its value, which makes a mixed-up pair easy to spot in a
          // failing text; appId is then replaced by a number.
          for (const char* key : {"appId", "ctrlguid", "acctguid", "guid"}) context.setValue(key, key);
          context.setValue("appId", "3");
        }
        if (shape == kSnapshot) context.enableSnapshot();
        // The result is dropped on purpose: the shape is a context whose exit GUID was already
        // read before any call starts.
        if (shape == kExitGuidRead) (void)context.getExitGuid();
        for (const auto& exitCall : calls) {
          // The comparison fails inside a shared helper, so without this a failure would not tell
          // which text, shape, setting and call it came from.
          SCOPED_TRACE(text + " shape " + std::to_string(shape) + " chain " + chain + " call " +
                       std::to_string(exitCall->sequenceNumber()));
          CorrelationHeader copy(context);
          copy.updateForExitCall(*exitCall, owner_.limits);
          expectDirectTextEquals(context, *exitCall, copy);
          ++compared;
        }
      }
    }
  }
  EXPECT_EQ(compared, 2 * 17 * kContextCount * static_cast<int>(calls.size()));
}

}  // namespace
}  // namespace agent
}  // namespace zent
