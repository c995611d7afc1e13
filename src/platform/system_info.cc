/*
 * Answers questions about the host and the process through direct system calls, and turns their C
 * results into strings and numbers. Failures take three forms: fallback words for the operating
 * system, exceptions for the host name, the working directory and address resolution, and a false
 * return for CPU times. Apart from the working directory, which is kept after the first successful
 * reading, each call asks the system again.
 */
#include "platform/system_info.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/architecture_words.h"

// Declared at global scope to name the C library's own variable; inside the namespace it would be
// a different one.
extern char** environ;

namespace zent {
namespace platform {
namespace {

const char* const kLinux = "Linux";
const char* const kUnknown = "Unknown";

constexpr std::size_t kHostNameBufferSize = 1024;

// Resolver failures (the EAI_* codes) as error codes with the resolver's texts.
class ResolverErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolver"; }
  std::string message(int code) const override { return gai_strerror(code); }
};

const std::error_category& resolverCategory() {
  // An error_code holds a pointer to its category and compares categories by address, so one
  // instance serves the whole process.
  static const ResolverErrorCategory category;
  return category;
}

bool isLoopback(const addrinfo& entry) {
  if (entry.ai_family == AF_INET) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry.ai_addr);
    return (ntohl(address->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* address = reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
  return IN6_IS_ADDR_LOOPBACK(&address->sin6_addr);
}

std::string addressText(const addrinfo& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = entry.ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry.ai_addr)->sin6_addr);
  if (inet_ntop(entry.ai_family, raw, text, sizeof(text)) == nullptr) return std::string();
  return text;
}

}  // namespace

OperatingSystem currentOperatingSystem() {
  OperatingSystem os{kLinux, kUnknown, kArchUnknown};
  struct utsname names;
  if (uname(&names) == 0) {
    os.version = names.release;
    os.architecture = linuxArchitectureName(names.machine);
  }
  return os;
}

const char* linuxArchitectureName(const std::string& machine) {
  if (machine == "x86_64") return kArchX86_64;
  // For "i686" the length is 4, '6' lies within '3' to '6', and the two characters from index 2
  // are "86". "i786" fails the range test.
  if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
      machine.compare(2, 2, "86") == 0) {
    return kArchX86;
  }
  return kArchUnknown;
}

std::string hostName() {
  char buffer[kHostNameBufferSize] = {};
  // One byte is held back from the call, so the zeroed buffer stays terminated even when a long
  // name is cut off.
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
    throw std::system_error(errno, std::system_category(), "gethostname");
  }
  return buffer;
}

std::string processId() { return std::to_string(static_cast<long long>(getpid())); }

const std::string& firstSeenWorkingDirectory() {
  // Initialised once; a throwing first reading leaves it for the next call.
  static const std::string directory = std::filesystem::absolute(std::filesystem::current_path()).string();
  return directory;
}

const char* const* environmentBlock() { return environ; }

std::vector<std::string> resolveHostAddresses(const std::string& host) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (status != 0) {
    // EAI_SYSTEM only says that the reason is in errno, so that code is reported in place of the
    // resolver's.
    if (status == EAI_SYSTEM) throw std::system_error(errno, std::system_category());
    throw std::system_error(status, resolverCategory());
  }
  std::vector<std::string> addresses;
  // Building the strings may throw, and the resolver's list has to be freed on that path too.
  try {
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
      if (entry->ai_addr == nullptr || isLoopback(*entry)) continue;
      std::string text = addressText(*entry);
      if (!text.empty()) addresses.push_back(std::move(text));
    }
  } catch (...) {
    freeaddrinfo(results);
    throw;
  }
  freeaddrinfo(results);
  return addresses;
}

bool processCpuTimes(CpuTimes& times) noexcept {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 500000 µs give
  // 2500000.
  times.userMicros = static_cast<std::uint64_t>(usage.ru_utime.tv_sec) * 1000000u +
                     static_cast<std::uint64_t>(usage.ru_utime.tv_usec);
  times.systemMicros = static_cast<std::uint64_t>(usage.ru_stime.tv_sec) * 1000000u +
                       static_cast<std::uint64_t>(usage.ru_stime.tv_usec);
  return true;
}

}  // namespace platform
}  // namespace zent
