/*
 * Takes a one-time snapshot of the process and its host by querying the platform layer and storing
 * the answers in one object. The environment block is filtered on the way in, and the host name
 * read first is later resolved to addresses. A std::system_error from that resolution becomes a
 * warning, while exceptions from the other queries leave collect.
 */
#include "agent/process_info.h"

#include <cstring>
#include <system_error>

#include "agent/log.h"
#include "platform/system_info.h"

namespace zent {
namespace agent {
namespace {

bool isPrintable(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte <= 0x7E;
}

std::string printableOnly(const char* begin, const char* end) {
  std::string text;
  text.reserve(static_cast<std::size_t>(end - begin));
  for (const char* p = begin; p != end; ++p) {
    if (isPrintable(*p)) text.push_back(*p);
  }
  return text;
}

}  // namespace

ProcessInfo ProcessInfo::collect(Logger& logger) {
  ProcessInfo info(logger);
  info.hostName_ = platform::hostName();
  const platform::OperatingSystem os = platform::currentOperatingSystem();
  info.osVersion_ = os.version;
  info.osArch_ = os.architecture;
  info.osName_ = os.name;
  info.processId_ = platform::processId();
  info.workingDirectory_ = platform::firstSeenWorkingDirectory();
  info.environment_ = cleanEnvironment(platform::environmentBlock());
  info.containerSha_.clear();
  // Needs hostName_ to be filled already, as it is the name being resolved.
  info.addresses_ = hostAddressesOf(logger, info.hostName_);
  return info;
}

std::vector<ProcessInfo::EnvironmentPair> ProcessInfo::cleanEnvironment(const char* const* block) {
  std::vector<EnvironmentPair> pairs;
  if (block == nullptr) return pairs;
  for (; *block != nullptr; ++block) {
    const char* entry = *block;
    // The first "=" splits the entry, so a value may contain more: "A=b=c" gives "A" and "b=c".
    const char* separator = std::strchr(entry, '=');
    if (separator == nullptr) continue;
    std::string name = printableOnly(entry, separator);
    // Tested after cleaning, so a name made only of removed bytes is dropped too; names that
    // become equal are both kept.
    if (name.empty()) continue;
    pairs.emplace_back(std::move(name), printableOnly(separator + 1, separator + 1 + std::strlen(separator + 1)));
  }
  return pairs;
}

std::vector<std::string> ProcessInfo::hostAddressesOf(Logger& logger, const std::string& host) {
  try {
    return platform::resolveHostAddresses(host);
  } catch (const std::system_error& e) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, "Error getting IP addresses for host \"%1%\": %2%", host,
             e.code().message());
  }
  return {};
}

}  // namespace agent
}  // namespace zent
