/*
 * Builds expression trees bottom up: each function returns a node by value, and the operators copy
 * their operands into the new node. Leaves such as str, integer and entity therefore can be reused
 * in several trees. The deep trees are the exception: deepNested hands over a heap-allocated root,
 * which should go to releaseNested when the test is done with it.
 */
#pragma once

// Small builders of controller expression trees for tests and benchmarks.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Common.pb.h"
#include "Instrumentation.pb.h"

namespace zent {
namespace testing {
namespace expr {

using Node = ::zentrovalis::pb::Instrumentation::ExpressionNode;
using Segments = ::zentrovalis::pb::Instrumentation::Segments;
using EntityCollector = ::zentrovalis::pb::Instrumentation::EntityCollector;
using Condition = ::zentrovalis::pb::Common::StringMatchCondition;

// The common start of the builders; the caller must then fill the operand field that belongs to
// this type.
inline Node typed(Node::Type type) {
  Node n;
  n.set_type(type);
  return n;
}

inline Node str(const std::string& text) {
  Node n = typed(Node::STRING);
  n.set_stringvalue(text);
  return n;
}

inline Node integer(std::int64_t value) {
  Node n = typed(Node::INTEGER);
  n.set_integervalue(value);
  return n;
}

inline Node entity(const std::string& propertyName,
                   EntityCollector::Type type = EntityCollector::IDENTIFYING_PROPERTY) {
  Node n = typed(Node::ENTITY);
  n.mutable_entityvalue()->set_type(type);
  n.mutable_entityvalue()->set_propertyname(propertyName);
  return n;
}

// The type chooses the comparison, while both operands go into the same comparisonop field
// whatever the type is.
inline Node compare(Node::Type type, const Node& lhs, const Node& rhs) {
  Node n = typed(type);
  *n.mutable_comparisonop()->mutable_lhs() = lhs;
  *n.mutable_comparisonop()->mutable_rhs() = rhs;
  return n;
}

inline Node andOf(std::initializer_list<Node> operands) {
  Node n = typed(Node::AND);
  // Creates the operand message even for an empty list, so andOf({}) is an AND with zero operands
  // and not one whose andop is absent.
  n.mutable_andop();
  for (const auto& o : operands) *n.mutable_andop()->add_operands() = o;
  return n;
}

inline Node orOf(std::initializer_list<Node> operands) {
  Node n = typed(Node::OR);
  // As in andOf, keeps orop present when there are no operands.
  n.mutable_orop();
  for (const auto& o : operands) *n.mutable_orop()->add_operands() = o;
  return n;
}

inline Node notOf(const Node& operand) {
  Node n = typed(Node::NOT);
  *n.mutable_notop()->mutable_operand() = operand;
  return n;
}

inline Condition condition(Condition::Type type, std::initializer_list<const char*> patterns, bool isNot = false) {
  Condition c;
  c.set_type(type);
  for (const char* p : patterns) c.add_matchstrings(p);
  // Left unset when false, so the message is the same as one that never mentions negation.
  if (isNot) c.set_isnot(true);
  return c;
}

inline Node stringMatch(const Condition& condition, const Node& input) {
  Node n = typed(Node::STRINGMATCH);
  *n.mutable_stringmatchop()->mutable_condition() = condition;
  *n.mutable_stringmatchop()->mutable_input() = input;
  return n;
}

// The input should be a node that yields several values, such as a split, because it fills the
// inputarray field.
inline Node merge(const Node& input, const std::string& delimiter) {
  Node n = typed(Node::MERGE);
  *n.mutable_mergeop()->mutable_inputarray() = input;
  n.mutable_mergeop()->set_delimiter(delimiter);
  return n;
}

// withSegments false leaves splitOp.segments absent.
inline Node split(const Node& input, const std::string& delimiter, Segments::Type type, std::int32_t numSegments,
                  std::vector<std::int32_t> selected = {}, bool withSegments = true) {
  Node n = typed(Node::SPLIT);
  *n.mutable_splitop()->mutable_input() = input;
  n.mutable_splitop()->set_delimiter(delimiter);
  // The type, count and selected indexes are dropped when this is false; only the input and
  // delimiter remain.
  if (withSegments) {
    auto* s = n.mutable_splitop()->mutable_segments();
    s->set_type(type);
    s->set_numsegments(numSegments);
    for (auto i : selected) s->add_selectedsegments(i);
  }
  return n;
}

inline Node regexCapture(const Node& input, const std::string& regex, std::vector<std::uint32_t> groups) {
  Node n = typed(Node::REGEXCAPTURE);
  *n.mutable_regexcaptureop()->mutable_input() = input;
  n.mutable_regexcaptureop()->set_regex(regex);
  for (auto g : groups) n.mutable_regexcaptureop()->add_regexgroups(g);
  return n;
}

// The leaf under `levels` single-operand ANDs (depth levels + 1); keeps the
// leaf's truth.
inline Node nested(int levels, const Node& leaf) {
  Node root;
  Node* current = &root;
  // Each pass turns the current node into an AND and steps into its new, still empty operand,
  // which the leaf finally fills. With levels 2 the result is AND(AND(leaf)); with 0 it is the
  // leaf alone.
  for (int i = 0; i < levels; ++i) {
    current->set_type(Node::AND);
    current = current->mutable_andop()->add_operands();
  }
  *current = leaf;
  return root;
}

// The same, built in place for thousands of levels (never copied).
inline std::unique_ptr<Node> deepNested(int levels, const Node& leaf) {
  // Held by pointer so that handing the tree over moves only the root's address, as a message copy
  // would recurse through every level.
  auto root = std::make_unique<Node>();
  Node* current = root.get();
  for (int i = 0; i < levels; ++i) {
    current->set_type(Node::AND);
    current = current->mutable_andop()->add_operands();
  }
  *current = leaf;
  return root;
}

// Takes a deepNested tree apart level by level, so its destruction does not
// recurse thousands of levels.
inline void releaseNested(std::unique_ptr<Node> root) {
  while (root && root->has_andop() && root->andop().operands_size() > 0) {
    // ReleaseLast passes ownership of the operand to child. The assignment below then destroys the
    // old root, which no longer holds that subtree, so the stack stays shallow. The loop stops at
    // the first node without AND operands.
    std::unique_ptr<Node> child(root->mutable_andop()->mutable_operands()->ReleaseLast());
    root = std::move(child);
  }
}

}  // namespace expr
}  // namespace testing
}  // namespace zent
