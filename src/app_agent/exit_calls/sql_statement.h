#pragma once

// The cleaned form of a SQL statement that a database exit call stores when
// raw SQL capture is off: the statement lower-cased, with its literal values
// replaced by "?", so that snapshots show its shape without the data.

#include <string>

namespace zent {
namespace agent {

// Lower-cases the statement (ASCII) and masks every literal in it, wherever it
// stands (select list, joins, SET, VALUES, WHERE, DDL, statements without a
// known keyword):
// - a quoted text, single or double quotes, collapses to one "?"; a quote
//   right after a backslash neither opens nor closes one, and an unterminated
//   quoted text masks the rest of the statement into that "?";
// - a number (digits with an optional fraction and exponent, or nan, inf,
//   infinity) and the words true and false become "?"; a sign stays in front.
// Keywords, identifiers, operators and blanks pass unchanged. The result is
// never longer than the statement, and cleaning it again changes nothing.
// Pure, allocation of the result only, never throws beyond std::bad_alloc.
std::string parseSqlStatement(const std::string& statement);

}  // namespace agent
}  // namespace zent
