/*
 * Builds the call tree of one transaction from nested begin and end calls, then flattens it into
 * protobuf call elements. CallGraph owns the tree through its root and keeps a stack of raw
 * pointers to the open frames; a new frame becomes a child of the innermost one, and ends must
 * come in reverse order. Ending a frame fixes its time and may fold it into an identical sibling
 * just before it, which shrinks the graph's element count. Tree walks use explicit stacks or level
 * lists instead of recursion, so a deep call tree does not use up the native stack.
 */
#include "app_agent/snapshots/call_graph_element.h"

#include <algorithm>
#include <chrono>

#include "TransactionMonitor.pb.h"
#include "agent/ascii.h"
#include "agent/log.h"

namespace zent {
namespace agent {

namespace pb = com::corvanthine::ee::dto::pb;

namespace {

constexpr const char* kInvalidFrame = "Invalid callgraph frame information. Frame dropped";
constexpr const char* kNoCallGraphData = "There is no callgraph data. Cannot add exit call";

// Entry-point type names by code, from 2 ("SERVLET") to 41 ("RUBY").
constexpr const char* kTypeNames[] = {
    "SERVLET", "SERVLET_FILTER", "EJB", "POJO", "SPRING_BEAN", "SPRING_CONTROLLER", "SPRING_MVC_DISPATCHER",
    "STRUTS_ACTION", "JMS_MESSAGE_LISTENER", "WEB_SERVICE", "JRUBY", "THRIFT", "ASPDOTNET", "POCO", "WCF",
    "COLD_FUSION_SCRIPT", "COLD_FUSION_FUNCTION", "DB_CONNECTION", "STATEMENT", "RESULT_SET", "JDBC_DATASOURCE",
    "INITIAL_CONTEXT", "MESSAGE", "CONNECTION_FACTORY", "MESSAGE_PRODUCER", "TOPIC_PUBLISHER", "QUEUE_SENDER",
    "PHP_HTTP", "PHP_INTERNAL", "POPO", "SYMFONY", "DRUPAL", "ZEND", "CAKEPHP", "WORDPRESS", "CODEIGNITER",
    "FUELPHP", "JS", "PY", "RUBY"};
// Type codes index kTypeNames after this offset is subtracted: code 2 gives index 0, and code 39
// gives index 37, "JS".
constexpr std::int32_t kFirstTypeCode = 2;
constexpr std::int32_t kNumTypeNames = static_cast<std::int32_t>(sizeof(kTypeNames) / sizeof(kTypeNames[0]));

// Constructing a std::string from a null pointer is undefined, so null becomes empty, which
// validate() then treats as a missing name.
std::string textOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

// The steady clock does not jump when the system time is changed. Its epoch is arbitrary, so only
// differences between two readings mean anything.
std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The start time is read here, so an element measures from its construction. The owner is kept as
// a pointer and must outlive the element.
CallGraphElement::CallGraphElement(std::int32_t type, const char* className, const char* methodName,
                                   const char* fileName, std::int32_t lineNumber, const CallGraphOwner& owner,
                                   CallGraphClock clock)
    : className_(textOrEmpty(className)),
      methodName_(textOrEmpty(methodName)),
      fileName_(textOrEmpty(fileName)),
      lineNumber_(lineNumber),
      type_(type),
      startNs_(clock()),
      clock_(clock),
      owner_(&owner) {}

// Takes the subtree apart level by level: each element leaves with no
// children, so no destructor runs inside another.
CallGraphElement::~CallGraphElement() {
  if (children_.empty()) return;
  std::vector<Ptr> pending = std::move(children_);
  while (!pending.empty()) {
    Ptr element = std::move(pending.back());
    pending.pop_back();
    for (Ptr& child : element->children_) pending.push_back(std::move(child));
    // The moves leave null pointers behind in the vector. Without this clear, the element's own
    // destructor would find children_ non-empty and dereference them.
    element->children_.clear();
  }
}

// A frame needs a method name or a file name, and a line number of 0 or more; a class name alone
// is not enough.
bool CallGraphElement::validate() const {
  if ((!methodName_.empty() || !fileName_.empty()) && lineNumber_ >= 0) return true;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, kInvalidFrame);
  return false;
}

bool CallGraphElement::validateTime() const {
  if (!validate()) return false;
  if (timeTaken_ >= 0) return true;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::ERROR, "Time taken is negative in %1%", methodName_);
  return false;
}

bool CallGraphElement::validateTree() const {
  // Depth first, in the order a recursive walk would take: an element's own
  // check, then each child's subtree, then the sum of the children's times.
  struct Visit {
    const CallGraphElement* element;
    std::size_t nextChild;
    // Sum of the direct children's times, kept in 64 bits so that many 32-bit times cannot
    // overflow it.
    std::int64_t childTime;
  };
  if (!validateTime()) return false;
  std::vector<Visit> stack{{this, 0, 0}};
  while (!stack.empty()) {
    Visit& visit = stack.back();
    const CallGraphElement& element = *visit.element;
    if (visit.nextChild < element.children_.size()) {
      const CallGraphElement* child = element.children_[visit.nextChild++].get();
      if (child == nullptr) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::ERROR, "Null child in %1%", element.methodName_);
        return false;
      }
      visit.childTime += child->timeTaken_;
      if (!child->validateTime()) return false;
      stack.push_back({child, 0, 0});  // invalidates visit
      continue;
    }
    // Runs once all children of the element are visited. Equality passes: a parent of 10 ms may
    // hold children of 4 and 6 ms, but not of 4 and 7 ms.
    if (element.timeTaken_ < visit.childTime) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::ERROR, "Children time is larger than parent in %1%",
               element.methodName_);
      return false;
    }
    stack.pop_back();
  }
  return true;
}

// Takes ownership of the child, which must not be null. The back pointer is set before the move
// because the move empties the argument.
void CallGraphElement::addChild(Ptr child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
}

void CallGraphElement::addExitCallReference(std::int32_t sequenceNumber, std::int32_t timeOverride) {
  exitCalls_.emplace_back(sequenceNumber, timeOverride);
}

// A negative argument means "measure it": the time since construction, cut to whole milliseconds,
// so 2,999,999 ns gives 2. Returns how many elements were merged away; any value other than 0
// means this element has been destroyed and its pointer must not be used again.
std::size_t CallGraphElement::setTimeTaken(std::int32_t timeTakenMs) {
  if (timeTakenMs >= 0) {
    timeTaken_ = timeTakenMs;
  } else {
    timeTaken_ = static_cast<std::int32_t>((clock_() - startNs_) / 1000000);
  }
  CallGraphElement* parent = parent_;
  // Only the newest child can be folded, and only into the sibling directly before it, so
  // identical calls with a different call between them stay separate.
  if (parent == nullptr || parent->children_.size() < 2 || parent->children_.back().get() != this) return 0;
  CallGraphElement& previous = *parent->children_[parent->children_.size() - 2];
  if (!previous.isSameFrame(*this)) return 0;
  const std::size_t absorbed = previous.absorb(*this);
  parent->children_.pop_back();  // destroys this element
  return absorbed;
}

// Compares whole subtrees by position, names without regard to ASCII case. Times, loop counts and
// exit calls are left out, so two parents whose inner loops ran 3 and 5 times still match.
bool CallGraphElement::isSameFrame(const CallGraphElement& other) const {
  std::vector<std::pair<const CallGraphElement*, const CallGraphElement*>> pending{{this, &other}};
  while (!pending.empty()) {
    const CallGraphElement& a = *pending.back().first;
    const CallGraphElement& b = *pending.back().second;
    pending.pop_back();
    // Comparing the child counts first keeps the index into b's children below within range.
    if (a.lineNumber_ != b.lineNumber_ || a.type_ != b.type_ || a.children_.size() != b.children_.size() ||
        !equalsIgnoringAsciiCase(a.className_, b.className_) || !equalsIgnoringAsciiCase(a.methodName_, b.methodName_) ||
        !equalsIgnoringAsciiCase(a.fileName_, b.fileName_)) {
      return false;
    }
    for (std::size_t i = 0; i < a.children_.size(); ++i) pending.emplace_back(a.children_[i].get(), b.children_[i].get());
  }
  return true;
}

// Adds the times, loop counts and exit calls of the other subtree to this one, pair by pair.
// Expects isSameFrame() to have held. Returns the number of elements merged, counting the top one,
// which the graph subtracts from its size.
std::size_t CallGraphElement::absorb(CallGraphElement& other) {
  std::size_t absorbed = 0;
  std::vector<std::pair<CallGraphElement*, CallGraphElement*>> pending{{this, &other}};
  while (!pending.empty()) {
    CallGraphElement& into = *pending.back().first;
    CallGraphElement& from = *pending.back().second;
    pending.pop_back();
    into.timeTaken_ += from.timeTaken_;
    into.loopCount_ += from.loopCount_;
    into.exitCalls_.insert(into.exitCalls_.end(), from.exitCalls_.begin(), from.exitCalls_.end());
    from.exitCalls_.clear();
    ++absorbed;
    if (into.children_.size() != from.children_.size()) {
      reportAssertion(logger(), "(children_.size() == cgElement.children_.size())", __FILE__, __LINE__,
                      "Call graph elements to merge differ in their children");
      continue;
    }
    for (std::size_t i = 0; i < into.children_.size(); ++i)
      pending.emplace_back(into.children_[i].get(), from.children_[i].get());
  }
  return absorbed;
}

const char* CallGraphElement::typeName() const {
  if (type_ < kFirstTypeCode || type_ >= kFirstTypeCode + kNumTypeNames) return "UNDEFINED";
  return kTypeNames[type_ - kFirstTypeCode];
}

// Appends one record for this element alone; its children follow through flatten(). The owner
// fills in the exit calls, since the element holds only their sequence numbers and time overrides.
void CallGraphElement::toCallElement(pb::DotnetCallGraphWrapper& wrapper) const {
  pb::DotnetCallElementWrapper* elementWrapper = wrapper.add_callelementwrappers();
  pb::CallElement* record = elementWrapper->mutable_callelement();
  record->set_type(typeName());
  record->add_names(fileName_);
  record->set_classname(className_);
  record->set_methodname(methodName_);
  record->set_linenumber(lineNumber_);
  if (loopCount_ > 1) {
    record->set_loop(true);
    record->set_loopcount(loopCount_);
  }
  record->set_timespentinmillisec(timeTaken_);
  for (const ExitCallReference& reference : exitCalls_) {
    owner_->appendExitCallRecord(reference.first, reference.second, *record);
  }
  // A leaf is written as -1, not 0.
  elementWrapper->set_numofchildren(children_.empty() ? -1 : static_cast<std::int32_t>(children_.size()));
}

void CallGraphElement::toCallElementWrappers(pb::DotnetCallGraphWrapper& wrapper) const {
  toCallElement(wrapper);
  std::vector<const CallGraphElement*> level;
  level.reserve(children_.size());
  for (const Ptr& child : children_) level.push_back(child.get());
  flatten(std::move(level), wrapper);
}

// Writes level by level, children in the order of their parents. For a root A with children B and
// C, where B has D and C has E, the records are A, B, C, D, E with child counts 2, 1, 1, -1, -1;
// order and counts together describe the tree, so neither may change alone.
void CallGraphElement::flatten(std::vector<const CallGraphElement*> level, pb::DotnetCallGraphWrapper& wrapper) {
  std::vector<const CallGraphElement*> next;
  while (!level.empty()) {
    next.clear();
    for (const CallGraphElement* element : level) {
      element->toCallElement(wrapper);
      for (const Ptr& child : element->children_) next.push_back(child.get());
    }
    level.swap(next);
  }
}

CallGraph::CallGraph(const CallGraphOwner& owner, std::uint64_t maxElements, CallGraphClock clock)
    : owner_(&owner), clock_(clock), maxElements_(maxElements) {}

// Returns the handle that endFrame() expects, or null when the frame is dropped. A null handle
// must not be passed to endFrame(): it matches no open frame and would discard the whole graph.
CallGraphElement* CallGraph::beginFrame(std::int32_t type, const char* className, const char* methodName,
                                        const char* fileName, std::int32_t lineNumber) {
  if (complete_) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Attempting to start another callgraph root in this BT. Frame dropped");
    return nullptr;
  }
  // The count covers elements still in the tree, so folded ones free their room. With a limit of
  // 3, a root can call the same leaf any number of times: the count rises to 3 during a call and
  // drops back to 2 after it.
  if (elementCount_ >= maxElements_) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Call graph size has reached limit %1%. Dropping frame.",
             maxElements_);
    return nullptr;
  }
  auto element = std::make_unique<CallGraphElement>(type, className, methodName, fileName, lineNumber, *owner_, clock_);
  if (!element->validateTime()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, kInvalidFrame);
    return nullptr;
  }
  CallGraphElement* frame = element.get();
  if (openFrames_.empty()) {
    root_ = std::move(element);
  } else {
    openFrames_.back()->addChild(std::move(element));
  }
  openFrames_.push_back(frame);
  ++elementCount_;
  return frame;
}

bool CallGraph::endFrame(const CallGraphElement* element, std::int32_t timeTakenMs) {
  if (openFrames_.empty()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Spurrious end frame. Discarded");
    return false;
  }
  // Only the address is compared: the handle may be stale or foreign.
  if (element != openFrames_.back()) {
    // The stack points into the tree, so it is emptied before the root is destroyed. With
    // complete_ set and no open frame, later frames and exit calls are refused and
    // toSnapshotData() returns null.
    openFrames_.clear();
    complete_ = true;
    root_.reset();  // the graph is lost
    elementCount_ = 0;
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "End frame does not match begin frame");
    return false;
  }
  CallGraphElement* frame = openFrames_.back();
  if (openFrames_.size() == 1) {
    complete_ = true;  // the root stays on the stack
  } else {
    // Popped before setTimeTaken(), which may destroy the frame and would leave a dangling pointer
    // on the stack.
    openFrames_.pop_back();
  }
  elementCount_ -= frame->setTimeTaken(timeTakenMs);  // may destroy the frame
  return true;
}

// Compares addresses without dereferencing, so a stale pointer may be passed. The root still
// counts as open after the graph is complete.
bool CallGraph::holdsOpenFrame(const CallGraphElement* element) const {
  return std::find(openFrames_.begin(), openFrames_.end(), element) != openFrames_.end();
}

bool CallGraph::addExitCall(std::int32_t sequenceNumber, std::int32_t timeOverride) {
  // Must be tested separately, because a completed graph keeps its root on the stack and would
  // pass the check for open frames.
  if (complete_) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Call graph is complete. Cannot add exit call");
    return false;
  }
  if (openFrames_.empty()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, kNoCallGraphData);
    return false;
  }
  openFrames_.back()->addExitCallReference(sequenceNumber, timeOverride);
  return true;
}

std::unique_ptr<pb::DotnetTransactionSnapshotDataWrapper> CallGraph::toSnapshotData() const {
  // A finished graph has exactly its root on the stack; a discarded one is complete too, but its
  // stack is empty.
  if (!complete_ || openFrames_.size() != 1) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "There is no callgraph data. Cannot add to snapshot");
    return nullptr;
  }
  auto data = std::make_unique<pb::DotnetTransactionSnapshotDataWrapper>();
  openFrames_.front()->toCallElementWrappers(*data->mutable_cgwrapper());
  return data;
}

}  // namespace agent
}  // namespace zent
