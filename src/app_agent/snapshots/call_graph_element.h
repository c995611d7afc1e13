#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_agent/snapshots/call_graph_owner.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class DotnetCallGraphWrapper;
class DotnetTransactionSnapshotDataWrapper;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

// The call-graph stopwatch: a monotonic reading in nanoseconds. Tests inject
// their own.
using CallGraphClock = std::int64_t (*)();
std::int64_t steadyNanoseconds();

// One frame of a native call graph. Its parent owns it (the root: its call
// graph); the parent link is a plain back pointer. Folding a repeated call
// into its previous sibling destroys it at once.
//
// No operation walks the tree by recursion: comparison, absorbing, flattening,
// validation and teardown use explicit work lists, so a deep graph under a
// raised element limit cannot exhaust the stack.
class CallGraphElement {
 public:
  using Ptr = std::unique_ptr<CallGraphElement>;
  // (sequence number, time override) of an exit call made in this frame.
  using ExitCallReference = std::pair<std::int32_t, std::int32_t>;

  CallGraphElement(std::int32_t type, const char* className, const char* methodName, const char* fileName,
                   std::int32_t lineNumber, const CallGraphOwner& owner, CallGraphClock clock = steadyNanoseconds);
  CallGraphElement(const CallGraphElement&) = delete;
  CallGraphElement& operator=(const CallGraphElement&) = delete;
  ~CallGraphElement();

  // A method or file name and a line number of 0 or more.
  bool validate() const;
  // validate, and a time of 0 or more.
  bool validateTime() const;
  // validateTime over the whole subtree, and no element shorter than the sum
  // of its children.
  bool validateTree() const;

  void addChild(Ptr child);
  void addExitCallReference(std::int32_t sequenceNumber, std::int32_t timeOverride);

  // Sets the time (a negative value: the stopwatch reading since creation)
  // and folds this element into its previous sibling when both are the same
  // frame. Returns the number of elements folded away; after a non-zero
  // result this element no longer exists.
  std::size_t setTimeTaken(std::int32_t timeTakenMs);

  // Same line, type and names (letter case ignored) and, level by level, the
  // same children.
  bool isSameFrame(const CallGraphElement& other) const;
  // Adds the other's times, loop counts and exit-call references into this
  // one, pairwise down the tree; returns the number of elements absorbed.
  std::size_t absorb(CallGraphElement& other);

  std::int32_t timeTaken() const { return timeTaken_; }
  std::int32_t loopCount() const { return loopCount_; }
  std::int32_t type() const { return type_; }
  const char* typeName() const;
  const std::string& methodName() const { return methodName_; }
  const std::vector<Ptr>& children() const { return children_; }
  const std::vector<ExitCallReference>& exitCallReferences() const { return exitCalls_; }
  CallGraphElement* parent() const { return parent_; }

  // Appends this element's record to the wrapper.
  void toCallElement(com::corvanthine::ee::dto::pb::DotnetCallGraphWrapper& wrapper) const;
  // Appends this element and its subtree, breadth first.
  void toCallElementWrappers(com::corvanthine::ee::dto::pb::DotnetCallGraphWrapper& wrapper) const;
  // Appends the elements of the list, then their children level by level.
  static void flatten(std::vector<const CallGraphElement*> level,
                      com::corvanthine::ee::dto::pb::DotnetCallGraphWrapper& wrapper);

 private:
  Logger& logger() const { return owner_->logger(); }

  std::string className_;
  std::string methodName_;
  std::string fileName_;
  std::int32_t lineNumber_;
  std::int32_t type_;
  std::int32_t timeTaken_ = 0;
  std::int32_t loopCount_ = 1;
  std::int64_t startNs_;
  CallGraphClock clock_;
  std::vector<ExitCallReference> exitCalls_;
  CallGraphElement* parent_ = nullptr;
  std::vector<Ptr> children_;
  const CallGraphOwner* owner_;
};

// The call graph a transaction context builds frame by frame while it
// collects a snapshot. All operations run on the JavaScript thread.
//
// The handle beginFrame returns identifies the frame and does not keep it
// alive: the open-frame stack and the parents do. endFrame compares the
// handle's address with the top frame before it touches anything, so a stale
// or foreign handle is refused without being dereferenced.
class CallGraph {
 public:
  CallGraph(const CallGraphOwner& owner, std::uint64_t maxElements, CallGraphClock clock = steadyNanoseconds);
  CallGraph(const CallGraph&) = delete;
  CallGraph& operator=(const CallGraph&) = delete;

  // The new frame, child of the top frame; null when refused.
  CallGraphElement* beginFrame(std::int32_t type, const char* className, const char* methodName,
                               const char* fileName, std::int32_t lineNumber);
  // Ends the top frame (a negative time: measure it). A frame that is not
  // the top one breaks the graph.
  bool endFrame(const CallGraphElement* element, std::int32_t timeTakenMs);
  // Whether the address is one of the open frames; compares addresses only,
  // so a stale or foreign handle is safe to ask about.
  bool holdsOpenFrame(const CallGraphElement* element) const;
  // Refers the top frame to an exit call.
  bool addExitCall(std::int32_t sequenceNumber, std::int32_t timeOverride);
  // The payload of a complete graph; null otherwise.
  std::unique_ptr<com::corvanthine::ee::dto::pb::DotnetTransactionSnapshotDataWrapper> toSnapshotData() const;

  bool complete() const { return complete_; }
  std::uint64_t elementCount() const { return elementCount_; }
  const CallGraphElement* root() const { return root_.get(); }

 private:
  Logger& logger() const { return owner_->logger(); }

  const CallGraphOwner* owner_;
  CallGraphClock clock_;
  bool complete_ = false;
  std::uint64_t elementCount_ = 0;
  std::uint64_t maxElements_;
  CallGraphElement::Ptr root_;
  // Open frames, top at the back. After the root has ended it holds the root alone.
  std::vector<CallGraphElement*> openFrames_;
};

}  // namespace agent
}  // namespace zent
