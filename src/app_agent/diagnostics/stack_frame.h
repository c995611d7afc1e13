#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace zent {
namespace agent {

// One frame of an error's stack trace as the JavaScript agent reports it.
struct StackFrame {
  std::string className;
  std::string methodName;
  std::string fileName;
  std::int32_t lineNumber = -1;

  // Folds the frame into a trace hash: h = h * 31 + stringHash(className),
  // the same for methodName and fileName, then h = h * 31 + lineNumber
  // (sign-extended), all modulo 2^64. The result becomes part of keys the
  // controller stores, so it must never change.
  void hashInto(std::uint64_t& h) const;
};

// The string hash the trace hashes are built on: Boost's hash_range over the
// characters (each sign-extended) with its 64-bit hash_combine, as Boost
// computed it up to the 1.80 series. Coded out here because later Boost
// releases hash strings differently.
std::uint64_t stringHash(const std::string& text);

// "Class.method file:line"; the dot only when both names are there, the
// blank only when one of them is, "(Unknown Source)" for a missing file, and
// the line only with a file and a line of 0 or more.
std::ostream& writeStackFrame(std::ostream& out, const StackFrame& frame);
std::ostream& operator<<(std::ostream& out, const StackFrame& frame);

}  // namespace agent
}  // namespace zent
