/*
 * Turns log arguments and outside bytes into text, and holds the fallbacks for when logging itself
 * fails. The guarded statements in the header build their lines through formatMessage, and
 * assertion reports take that same guarded route.
 */
#include "agent/log.h"

#include <cstdio>
#include <sstream>

namespace zent {
namespace agent {

const std::string kChannelAgent = "agent";
const std::string kChannelEnv = "env";
const std::string kChannelProtobuf = "protobuf";
const std::string kChannelHttpClient = "httpclient";
const std::string kChannelNodeJs = "NodeJSAgent";

namespace detail {

std::string formatDouble(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Works in one pass, so a "%1%" inside an argument's text is copied as it stands. For example,
// "50%% of %2%" with the arguments "a" and "b" gives "50% of b".
std::string formatMessage(const char* format, const std::string* args, std::size_t count) {
  std::string out;
  if (!format) return out;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    if (p[1] == '%') {
      out.push_back('%');
      p += 2;
      continue;
    }
    const char* q = p + 1;
    std::size_t index = 0;
    bool digits = false;
    while (*q >= '0' && *q <= '9') {
      index = index * 10 + static_cast<std::size_t>(*q - '0');
      digits = true;
      ++q;
    }
    if (digits && *q == '%') {
      if (index >= 1 && index <= count) out += args[index - 1];
      p = q + 1;
      continue;
    }
    // A '%' that starts no complete placeholder is kept as plain text: "%5x" comes out unchanged,
    // and so does a '%' at the very end.
    out.push_back(*p++);
  }
  return out;
}

}  // namespace detail

std::string hexId(std::uint64_t value) {
  // Sixteen digits and the terminating zero.
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llX", static_cast<unsigned long long>(value));
  return buffer;
}

std::string outsideText(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  // The cut comes before the escaping, so the result can grow to four times the limit, 512
  // characters.
  if (text.size() > kOutsideTextLogLimit) text = text.substr(0, kOutsideTextLogLimit);
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed; without the cast, a byte such as 0xE9 could turn negative and give
    // a wrong index into kHex.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte > 0x7E) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

void reportLoggingError(Logger& logger, const std::exception* error) noexcept {
  try {
    // A null error stands for a thrown value that was not a std::exception.
    logger.onLoggingError(error ? error->what() : "unknown exception while logging");
  } catch (...) {
  }
}

void reportAssertion(Logger& logger, const char* condition, const char* file, int line,
                     const std::string& message) noexcept {
  logIf(logger, kChannelAgent, LogLevel::ERROR, [&] {
    return formatLog("Assertion \"%1%\" failed at %2%:%3%: %4%", condition, file, line, message);
  });
}

}  // namespace agent
}  // namespace zent
