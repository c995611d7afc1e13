/*
 * Drives a CallGraph by hand through nested begins and ends, mostly with times passed in, then
 * reads the element tree and the protobuf data converted from it. An end names the element its
 * begin returned, and ends must come innermost first, or the whole graph is lost. A frame that
 * ends may be folded into an equal sibling before it: times and counts are added up and the later
 * element is freed, so a handle must not be read after its own end unless the frame is known to
 * have stayed. Warnings are read back through the fake owner's logger.
 */
#include "app_agent/snapshots/call_graph_element.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "support/fake_call_graph_owner.h"

namespace zent {
namespace agent {
namespace {

using testing::FakeCallGraphOwner;
namespace pb = com::corvanthine::ee::dto::pb;

// Nanoseconds. A global, because the graph gets its clock as a plain function without arguments;
// time stands still unless a test moves it.
std::int64_t gNowNs = 0;
std::int64_t fakeClock() { return gNowNs; }

// The type number that typeName() turns into "JS"; begin() uses it unless told otherwise.
constexpr std::int32_t kJs = 39;

class CallGraphTest : public ::testing::Test {
 protected:
  // The clock outlives a single test, so without this reset one test's advance would carry over
  // into the next.
  void SetUp() override { gNowNs = 1000000000; }

  // The defaults make a valid frame, so a test names only what matters to it. The parameters are
  // in another order than those of beginFrame(). Siblings with the same method and line fold, so
  // tests that need separate siblings must vary one of them. Returns null when the graph refuses
  // the frame.
  CallGraphElement* begin(CallGraph& graph, const char* method, std::int32_t line = 1, const char* cls = "C",
                          const char* file = "f.js", std::int32_t type = kJs) {
    return graph.beginFrame(type, cls, method, file, line);
  }
  const testing::CapturingLogger& log() { return owner_.capturingLogger(); }

  // The graphs are locals of the test bodies, so they are destroyed before this owner, which they
  // are built on.
  FakeCallGraphOwner owner_;
};

TEST_F(CallGraphTest, RefusesFramesBeyondTheLimit) {
  CallGraph graph(owner_, 2, fakeClock);
  ASSERT_NE(begin(graph, "root"), nullptr);
  ASSERT_NE(begin(graph, "child"), nullptr);
  // The root counts towards the limit: root and child make 2, so the third frame gets null and the
  // count stays at 2.
  EXPECT_EQ(begin(graph, "grandchild"), nullptr);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Call graph size has reached limit 2. Dropping frame."));
  EXPECT_EQ(graph.elementCount(), 2u);

  // With a limit of 0 not even a root is accepted.
  CallGraph none(owner_, 0, fakeClock);
  EXPECT_EQ(begin(none, "root"), nullptr);
}

TEST_F(CallGraphTest, FoldsRepeatedCallsIntoOneLoopElement) {
  CallGraph graph(owner_, 100, fakeClock);
  CallGraphElement* a = begin(graph, "a");
  // The inner begin runs first and its result is ended at once, which makes b a leaf under the
  // still open a.
  ASSERT_TRUE(graph.endFrame(begin(graph, "b", 7), 5));
  ASSERT_TRUE(graph.endFrame(begin(graph, "b", 7), 3));
  ASSERT_TRUE(graph.endFrame(a, 10));
  EXPECT_TRUE(graph.complete());
  // Three frames were begun, but folding takes the second b off the count again: a and one b
  // remain.
  EXPECT_EQ(graph.elementCount(), 2u);
  ASSERT_EQ(a->children().size(), 1u);
  const CallGraphElement& b = *a->children()[0];
  // 5 + 3 from the two calls.
  EXPECT_EQ(b.timeTaken(), 8);
  EXPECT_EQ(b.loopCount(), 2);

  auto data = graph.toSnapshotData();
  ASSERT_NE(data, nullptr);
  // The tree goes out only as the flat list of wrappers; these two other fields stay unset.
  EXPECT_FALSE(data->has_callerstack());
  EXPECT_FALSE(data->cgwrapper().has_callgraph());
  ASSERT_EQ(data->cgwrapper().callelementwrappers_size(), 2);
  const pb::CallElement& root = data->cgwrapper().callelementwrappers(0).callelement();
  // An element that ran once leaves both loop fields unset instead of sending false and 1.
  EXPECT_FALSE(root.has_loop());
  EXPECT_FALSE(root.has_loopcount());
  EXPECT_EQ(root.type(), "JS");
  ASSERT_EQ(root.names_size(), 1);
  EXPECT_EQ(root.names(0), "f.js");
  EXPECT_EQ(root.classname(), "C");
  EXPECT_EQ(root.methodname(), "a");
  EXPECT_EQ(root.timespentinmillisec(), 10);
  const pb::CallElement& loop = data->cgwrapper().callelementwrappers(1).callelement();
  EXPECT_TRUE(loop.loop());
  EXPECT_EQ(loop.loopcount(), 2);
  EXPECT_EQ(loop.timespentinmillisec(), 8);
}

TEST_F(CallGraphTest, FoldsOnlyTheSameFrameIgnoringLetterCase) {
  struct Frame {
    std::int32_t type;
    const char* cls;
    const char* method;
    const char* file;
    std::int32_t line;
  };
  struct Case {
    const char* what;
    Frame second;
    bool folds;
  };
  // Each case ends this frame first and then its own second frame under the same root. Letter case
  // is ignored in class, method and file, while type and line must be equal.
  const Frame first{kJs, "Cls", "run", "a.js", 7};
  const Case cases[] = {
      {"identical", {kJs, "Cls", "run", "a.js", 7}, true},
      {"method case", {kJs, "Cls", "RUN", "a.js", 7}, true},
      {"class and file case", {kJs, "CLS", "run", "A.JS", 7}, true},
      {"other line", {kJs, "Cls", "run", "a.js", 8}, false},
      {"other type", {5, "Cls", "run", "a.js", 7}, false},
      {"other method", {kJs, "Cls", "runs", "a.js", 7}, false},
      {"other file", {kJs, "Cls", "run", "b.js", 7}, false},
  };
  for (const Case& c : cases) {
    CallGraph graph(owner_, 100, fakeClock);
    CallGraphElement* root = begin(graph, "root");
    graph.endFrame(graph.beginFrame(first.type, first.cls, first.method, first.file, first.line), 1);
    const Frame& s = c.second;
    graph.endFrame(graph.beginFrame(s.type, s.cls, s.method, s.file, s.line), 1);
    // Folded, the root has one child and the graph 2 elements; otherwise two children and 3
    // elements.
    EXPECT_EQ(root->children().size(), c.folds ? 1u : 2u) << c.what;
    EXPECT_EQ(graph.elementCount(), c.folds ? 2u : 3u) << c.what;
  }
}

TEST_F(CallGraphTest, FoldsSubtreesOnlyWhenTheirChildrenMatch) {
  CallGraph graph(owner_, 100, fakeClock);
  CallGraphElement* root = begin(graph, "root");
  for (int i = 0; i < 2; ++i) {
    CallGraphElement* x = begin(graph, "x", 3);
    // The two rounds record different exit calls, 10 and 11, and still fold, so exit calls take no
    // part in the comparison.
    graph.addExitCall(10 + i, -1);
    graph.endFrame(begin(graph, "y", 4), 2);
    // y has ended by now, so the whole subtree is there to compare. The second round merges level
    // by level: x becomes 5 + 5 = 10 and y 2 + 2 = 4.
    graph.endFrame(x, 5);
  }
  // Same name, different children: not folded.
  CallGraphElement* x = begin(graph, "x", 3);
  graph.endFrame(x, 5);
  ASSERT_EQ(root->children().size(), 2u);
  const CallGraphElement& folded = *root->children()[0];
  EXPECT_EQ(folded.loopCount(), 2);
  EXPECT_EQ(folded.timeTaken(), 10);
  ASSERT_EQ(folded.children().size(), 1u);
  EXPECT_EQ(folded.children()[0]->loopCount(), 2);
  EXPECT_EQ(folded.children()[0]->timeTaken(), 4);
  // The merged element keeps the references of both rounds, those of the earlier one first.
  const std::vector<CallGraphElement::ExitCallReference> refs = {{10, -1}, {11, -1}};
  EXPECT_EQ(folded.exitCallReferences(), refs);
  EXPECT_EQ(graph.elementCount(), 4u);  // root, x, y, and the last x
}

TEST_F(CallGraphTest, MismatchedEndLosesTheGraph) {
  CallGraph graph(owner_, 100, fakeClock);
  CallGraphElement* root = begin(graph, "root");
  begin(graph, "child");
  // The child is the innermost open frame, so ending the root here is out of order.
  EXPECT_FALSE(graph.endFrame(root, 1));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "End frame does not match begin frame"));
  // A lost graph counts as complete although it has no root, so complete() alone does not promise
  // that there is data.
  EXPECT_TRUE(graph.complete());
  EXPECT_EQ(graph.root(), nullptr);
  EXPECT_EQ(graph.toSnapshotData(), nullptr);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "There is no callgraph data. Cannot add to snapshot"));
  // Nothing is open any more, which gives a different message from the mismatch above.
  EXPECT_FALSE(graph.endFrame(root, 1));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Spurrious end frame. Discarded"));
}

TEST_F(CallGraphTest, RefusesFramesAndExitCallsOnceComplete) {
  CallGraph graph(owner_, 100, fakeClock);
  EXPECT_FALSE(graph.addExitCall(1, -1));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "There is no callgraph data. Cannot add exit call"));
  EXPECT_EQ(graph.toSnapshotData(), nullptr);  // nothing begun
  EXPECT_FALSE(graph.endFrame(nullptr, 1));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Spurrious end frame. Discarded"));

  CallGraphElement* root = begin(graph, "root");
  ASSERT_TRUE(graph.endFrame(root, 1));
  // A finished root is not replaced: a graph takes one root in its life.
  EXPECT_EQ(begin(graph, "again"), nullptr);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                        "Attempting to start another callgraph root in this BT. Frame dropped"));
  EXPECT_FALSE(graph.addExitCall(1, -1));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Call graph is complete. Cannot add exit call"));
  // Unlike a mismatched end, these refusals leave the finished graph intact and convertible.
  EXPECT_NE(graph.toSnapshotData(), nullptr);
}

TEST_F(CallGraphTest, RefusesInvalidFrames) {
  struct Case {
    const char* what;
    const char* cls;
    const char* method;
    const char* file;
    std::int32_t line;
    bool valid;
  };
  const Case cases[] = {
      {"class only", "C", "", "", 1, false},
      {"null texts", nullptr, nullptr, nullptr, 1, false},
      {"negative line", "C", "m", "f.js", -1, false},
      {"method only", nullptr, "m", nullptr, 0, true},
      {"file only", nullptr, nullptr, "f.js", 0, true},
  };
  for (const Case& c : cases) {
    // The owner and its log are shared by all cases, so the count below needs an empty log each
    // time.
    owner_.capturingLogger().clear();
    CallGraph graph(owner_, 100, fakeClock);
    CallGraphElement* frame = graph.beginFrame(kJs, c.cls, c.method, c.file, c.line);
    EXPECT_EQ(frame != nullptr, c.valid) << c.what;
    // One refused frame is counted as two messages, not one.
    EXPECT_EQ(log().count("Invalid callgraph frame information. Frame dropped"), c.valid ? 0u : 2u) << c.what;
    EXPECT_EQ(graph.elementCount(), c.valid ? 1u : 0u) << c.what;
  }
}

TEST_F(CallGraphTest, ListsTheTreeBreadthFirstWithChildCounts) {
  CallGraph graph(owner_, 100, fakeClock);
  CallGraphElement* root = begin(graph, "root");
  CallGraphElement* c1 = begin(graph, "c1", 1);
  // d begins while c1 is open and so becomes its child. Depth first would list d before c2;
  // breadth first puts it last.
  graph.endFrame(begin(graph, "d", 2), 1);
  graph.endFrame(c1, 2);
  graph.endFrame(begin(graph, "c2", 3), 1);
  graph.endFrame(root, 4);
  auto data = graph.toSnapshotData();
  ASSERT_NE(data, nullptr);
  const auto& wrappers = data->cgwrapper().callelementwrappers();
  ASSERT_EQ(wrappers.size(), 4);
  const char* names[] = {"root", "c1", "c2", "d"};
  // A leaf reports -1, not 0.
  const std::int32_t children[] = {2, 1, -1, -1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(wrappers.Get(i).callelement().methodname(), names[i]);
    EXPECT_EQ(wrappers.Get(i).numofchildren(), children[i]);
  }
  // The times nest: c1 and c2 take 2 + 1 within the root's 4, and d takes 1 within c1's 2.
  EXPECT_TRUE(root->validateTree());
}

TEST_F(CallGraphTest, NegativeTimeReadsTheStopwatch) {
  CallGraph graph(owner_, 100, fakeClock);
  CallGraphElement* root = begin(graph, "root");
  gNowNs += 7999999;  // 7.999999 ms: whole milliseconds
  // A time of -1 is not stored but replaced by the time since the frame began: 7,999,999 ns is cut
  // to 7 ms, where rounding would give 8.
  ASSERT_TRUE(graph.endFrame(root, -1));
  EXPECT_EQ(root->timeTaken(), 7);
}

TEST_F(CallGraphTest, ConvertsExitCallReferencesBySequenceNumber) {
  owner_.exitCalls = {{1, "first"}, {3, "third"}};
  CallGraph graph(owner_, 100, fakeClock);
  CallGraphElement* root = begin(graph, "root");
  EXPECT_TRUE(graph.addExitCall(1, -1));
  // The number is not looked up when it is added, so this call succeeds; of three references two
  // come out, without a gap between them.
  EXPECT_TRUE(graph.addExitCall(2, -1));  // no such exit call: skipped at conversion
  EXPECT_TRUE(graph.addExitCall(3, 12));
  graph.endFrame(root, 20);
  auto data = graph.toSnapshotData();
  ASSERT_NE(data, nullptr);
  const pb::CallElement& element = data->cgwrapper().callelementwrappers(0).callelement();
  ASSERT_EQ(element.exitcalls_size(), 2);
  EXPECT_EQ(element.exitcalls(0).detailstring(), "first");
  // For an exit call the -1 is passed on unchanged, unlike the -1 given to endFrame().
  EXPECT_EQ(element.exitcalls(0).timetakeninmillis(), -1);
  EXPECT_EQ(element.exitcalls(1).detailstring(), "third");
  EXPECT_EQ(element.exitcalls(1).timetakeninmillis(), 12);
}

TEST_F(CallGraphTest, TypeNamesAndTreeValidation) {
  struct Case {
    std::int32_t type;
    const char* name;
  };
  // Numbers without a name of their own, such as 42 just past RUBY and the negative -5, give
  // "UNDEFINED".
  for (const Case& c : {Case{1, "UNDEFINED"}, Case{2, "SERVLET"}, Case{14, "ASPDOTNET"}, Case{39, "JS"},
                        Case{41, "RUBY"}, Case{42, "UNDEFINED"}, Case{-5, "UNDEFINED"}}) {
    CallGraphElement element(c.type, "C", "m", "f", 1, owner_, fakeClock);
    EXPECT_STREQ(element.typeName(), c.name) << c.type;
  }

  CallGraph graph(owner_, 100, fakeClock);
  CallGraphElement* root = begin(graph, "root");
  // The child takes 9 and its parent only 5, which validateTree() reports under the parent's
  // method name.
  graph.endFrame(begin(graph, "slow", 2), 9);
  graph.endFrame(root, 5);
  EXPECT_FALSE(root->validateTree());
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::ERROR, "Children time is larger than parent in root"));
}

// A handle whose frame was folded away (and so freed) is refused by address,
// never read: AddressSanitizer reports any use.
TEST_F(CallGraphTest, EndFrameWithAFreedElementIsRefusedWithoutTouchingIt) {
  CallGraph graph(owner_, 100, fakeClock);
  CallGraphElement* root = begin(graph, "root");
  graph.endFrame(begin(graph, "b", 7), 1);
  CallGraphElement* folded = begin(graph, "b", 7);
  ASSERT_TRUE(graph.endFrame(folded, 1));  // folds into the first b and is destroyed
  ASSERT_EQ(root->children().size(), 1u);
  // The root is still open, so this is a mismatch and not a spurious end, and it costs the whole
  // graph.
  EXPECT_FALSE(graph.endFrame(folded, 1));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "End frame does not match begin frame"));
  EXPECT_EQ(graph.root(), nullptr);
}

// Under a raised limit a graph of 200,000 nested frames is built, compared and
// folded, validated, converted and destroyed without recursion.
TEST_F(CallGraphTest, HandlesADeepGraph) {
  constexpr int kDepth = 100000;
  // Until the second chain folds, the graph holds 2 * 100,000 frames and the root, 200,001 in all,
  // so the limit must lie above that.
  CallGraph graph(owner_, 300000, fakeClock);
  CallGraphElement* root = begin(graph, "root");
  for (int copy = 0; copy < 2; ++copy) {
    std::vector<CallGraphElement*> chain;
    chain.reserve(kDepth);
    // The line number differs at each level, so a level matches only its counterpart in the other
    // chain.
    for (int i = 0; i < kDepth; ++i) chain.push_back(begin(graph, "nested", i));
    ASSERT_NE(chain.back(), nullptr);
    // Only the outermost nested frame has a sibling, so its end, the last one here, compares and
    // merges all 100,000 levels at once.
    for (int i = kDepth - 1; i >= 0; --i) ASSERT_TRUE(graph.endFrame(chain[i], 1));
  }
  ASSERT_EQ(root->children().size(), 1u);  // the second chain folded into the first
  EXPECT_EQ(graph.elementCount(), static_cast<std::uint64_t>(kDepth) + 1);
  ASSERT_TRUE(graph.endFrame(root, 2000000));
  EXPECT_TRUE(root->validateTree());  // every folded level took 2, as did its child
  auto data = graph.toSnapshotData();
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->cgwrapper().callelementwrappers_size(), kDepth + 1);
  // In a single chain breadth-first order is the nesting order, so the last wrapper is the
  // innermost frame, a leaf.
  EXPECT_EQ(data->cgwrapper().callelementwrappers(kDepth).numofchildren(), -1);
  EXPECT_EQ(data->cgwrapper().callelementwrappers(1).callelement().loopcount(), 2);
}

TEST_F(CallGraphTest, DestroysADeepUnfinishedGraph) {
  auto graph = std::make_unique<CallGraph>(owner_, 250000, fakeClock);
  // No frame is ended, so nothing folds and all 200,000 levels are still nested when the graph is
  // destroyed; one recursive call per level could exhaust the stack.
  for (int i = 0; i < 200000; ++i) ASSERT_NE(begin(*graph, "open", i), nullptr);
  graph.reset();
}

}  // namespace
}  // namespace agent
}  // namespace zent
