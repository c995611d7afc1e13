/*
 * Checks the ids that tie an agent to its application, component and node. Configuration responses
 * flow in through update, which overwrites only the fields they carry, and the stored ids flow out
 * through fillConfigRequest, which also tells whether this is a first registration. The value -1
 * marks an id not yet assigned, while 0 is an ordinary value for a node id but suppresses an
 * application id.
 */
#include "agent/node_identity.h"

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"

namespace zent {
namespace agent {
namespace {

using zentrovalis::pb::Agent::AgentConfigRequest;
using zentrovalis::pb::Agent::AgentConfigResponse;

TEST(NodeIdentityTest, UpdateTakesOnlyCarriedIdsAndReportsChanges) {
  NodeIdentity identity;
  EXPECT_EQ(identity.applicationId, -1);
  EXPECT_EQ(identity.componentId, -1);
  EXPECT_EQ(identity.componentNodeId, -1);

  AgentConfigResponse first;
  first.set_componentnodeid(42);
  first.set_componentid(7);
  first.set_applicationid(3);
  first.set_machineid(99);  // not an identity field
  EXPECT_TRUE(identity.update(first));
  EXPECT_EQ(identity.componentNodeId, 42);
  EXPECT_EQ(identity.componentId, 7);
  EXPECT_EQ(identity.applicationId, 3);
  EXPECT_EQ(identity.accountGUID, "");
  EXPECT_EQ(identity.controllerGUID, "");

  struct Case {
    const char* what;
    AgentConfigResponse answer;
    bool changed;
  };
  auto with = [](auto set) {
    AgentConfigResponse r;
    set(r);
    return r;
  };
  // The rows run in order against one identity, so each expected result depends on the rows before
  // it: "c-1" is a change the first time and none the second. Presence counts, not content: an
  // explicit empty GUID replaces "a-1", and an explicit 0 replaces application id 3, whereas an
  // absent field leaves the stored value alone.
  const Case cases[] = {
      {"same ids again", first, false},
      {"no ids at all", AgentConfigResponse(), false},
      {"only a new controller GUID", with([](AgentConfigResponse& r) { r.set_controllerguid("c-1"); }), true},
      {"the same controller GUID", with([](AgentConfigResponse& r) { r.set_controllerguid("c-1"); }), false},
      {"a new account GUID", with([](AgentConfigResponse& r) { r.set_accountguid("a-1"); }), true},
      {"a new node id", with([](AgentConfigResponse& r) { r.set_componentnodeid(43); }), true},
      {"an explicit empty GUID", with([](AgentConfigResponse& r) { r.set_accountguid(""); }), true},
      {"an explicit id of 0", with([](AgentConfigResponse& r) { r.set_applicationid(0); }), true},
  };
  for (const Case& c : cases) EXPECT_EQ(identity.update(c.answer), c.changed) << c.what;
  EXPECT_EQ(identity.componentNodeId, 43);
  EXPECT_EQ(identity.componentId, 7);
  EXPECT_EQ(identity.applicationId, 0);
  EXPECT_EQ(identity.accountGUID, "");
  EXPECT_EQ(identity.controllerGUID, "c-1");
}

// The two ids follow different rules. The application id is written unless it is 0, so even -1
// goes out; the node id is written unless it is -1, so 0 goes out. Only the node id decides the
// return value: application id 3 with node id 0 is not a first registration.
TEST(NodeIdentityTest, FillConfigRequestWritesIdsAndTellsFirstRegistration) {
  struct Case {
    const char* what;
    std::int64_t applicationId;
    std::int64_t componentNodeId;
    bool first;
    bool hasApplicationId;
    bool hasNodeId;
  };
  const Case cases[] = {
      {"before registration", -1, -1, true, true, false},
      {"registered", 3, 42, false, true, true},
      {"application id 0 is never written", 0, 42, false, false, true},
      {"application id 0, not registered", 0, -1, true, false, false},
      {"node id 0 counts as registered", 3, 0, false, true, true},
  };
  for (const Case& c : cases) {
    NodeIdentity identity;
    identity.applicationId = c.applicationId;
    identity.componentNodeId = c.componentNodeId;
    AgentConfigRequest request;
    EXPECT_EQ(identity.fillConfigRequest(request), c.first) << c.what;
    EXPECT_EQ(request.has_applicationid(), c.hasApplicationId) << c.what;
    if (c.hasApplicationId) {
      EXPECT_EQ(request.applicationid(), c.applicationId) << c.what;
    }
    EXPECT_EQ(request.has_nodeid(), c.hasNodeId) << c.what;
    if (c.hasNodeId) {
      EXPECT_EQ(request.nodeid(), c.componentNodeId) << c.what;
    }
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
