#include "app_agent/exit_calls/sql_statement.h"

#include <cstddef>

#include "agent/ascii.h"

namespace zent {
namespace agent {

namespace {

// Each of these characters is a token of its own; every maximal run of other
// characters is one token.
bool isDelimiter(char c) {
  switch (c) {
    case '\r': case '\t': case '\n': case '\'': case '"': case '\\': case '!':
    case '=': case '>': case '<': case '(': case ')': case '+': case '-':
    case '/': case '*': case '|': case '{': case '}': case ',': case ';': case ' ':
      return true;
    default:
      return false;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The token, already lower-cased, reads completely as a decimal number:
// digits with an optional fraction (5, 5., 1.5, .5) and an optional unsigned
// exponent (1e5, 1.e5), or one of the words nan, inf and infinity. Signs are
// tokens of their own, so an exponent here never carries one.
bool isNumber(const char* p, std::size_t n) {
  if ((n == 3 && (std::char_traits<char>::compare(p, "nan", 3) == 0 ||
                  std::char_traits<char>::compare(p, "inf", 3) == 0)) ||
      (n == 8 && std::char_traits<char>::compare(p, "infinity", 8) == 0)) {
    return true;
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < n && isDigit(p[i])) ++i, ++digits;
  if (i < n && p[i] == '.') {
    ++i;
    while (i < n && isDigit(p[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && p[i] == 'e') {
    ++i;
    std::size_t exponentDigits = 0;
    while (i < n && isDigit(p[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == n;
}

bool isBoolean(const char* p, std::size_t n) {
  return (n == 4 && std::char_traits<char>::compare(p, "true", 4) == 0) ||
         (n == 5 && std::char_traits<char>::compare(p, "false", 5) == 0);
}

}  // namespace

std::string parseSqlStatement(const std::string& statement) {
  const std::size_t n = statement.size();
  std::string out;
  out.reserve(n);
  bool afterBackslash = false;  // the previous token is the backslash
  std::size_t i = 0;
  while (i < n) {
    const char c = lowerAscii(statement[i]);
    if (!isDelimiter(c)) {
      const std::size_t start = out.size();
      std::size_t j = i;
      for (; j < n && !isDelimiter(statement[j]); ++j) out.push_back(lowerAscii(statement[j]));
      if (isNumber(out.data() + start, j - i) || isBoolean(out.data() + start, j - i)) {
        out.resize(start);
        out.push_back('?');
      }
      afterBackslash = false;
      i = j;
      continue;
    }
    if ((c == '\'' || c == '"') && !afterBackslash) {
      // A quoted text: "?" for all of it. It ends at the first same quote not
      // right after a backslash; without one it runs to the end.
      out.push_back('?');
      std::size_t k = i + 1;
      while (k < n && !(statement[k] == c && statement[k - 1] != '\\')) ++k;
      if (k == n) break;
      afterBackslash = false;  // the closing quote is the previous token
      i = k + 1;
      continue;
    }
    out.push_back(c);
    afterBackslash = (c == '\\');
    ++i;
  }
  return out;
}

}  // namespace agent
}  // namespace zent
