/*
 * Builds the version text from a prefix and the first table row of the host's kind that is not
 * newer than the host. The result depends on the table's order: a row added below an older one of
 * its kind would never be reached. A host older than all rows of its kind gets the unknown word
 * after the prefix.
 */
#include "platform/windows_version.h"

#include <tuple>

#include "platform/architecture_words.h"

namespace zent {
namespace platform {
namespace {

const char* const kWindows = "Windows";
const char* const kServer = "Server";
const char* const kUnknown = "Unknown";

constexpr std::uint16_t kProcessorArchitectureIntel = 0;
constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;

struct Release {
  bool server;
  std::uint32_t major;
  std::uint32_t minor;
  std::uint16_t servicePackMajor;
  const char* words;
};

// Newest first within each kind: the first release the host is at least names it.
const Release kReleases[] = {
    {true, 6, 2, 0, "2012 or higher"},
    {true, 6, 1, 0, "2008 R2"},
    {true, 6, 0, 0, "2008"},
    {true, 5, 2, 0, "2003/2003 R2"},
    {false, 6, 2, 0, "8 or higher"},
    {false, 6, 1, 1, "7 SP1"},
    {false, 6, 1, 0, "7"},
    {false, 6, 0, 2, "Vista SP2"},
    {false, 6, 0, 1, "Vista SP1"},
    {false, 6, 0, 0, "Vista"},
    {false, 5, 2, 0, "XP 64-bit"},
    {false, 5, 1, 3, "XP SP3"},
    {false, 5, 1, 2, "XP SP2"},
    {false, 5, 1, 1, "XP SP1"},
    {false, 5, 1, 0, "XP"},
};

}  // namespace

std::string windowsVersionText(const WindowsVersionRecord& record) {
  const bool server = record.productType != WindowsVersionRecord::kProductTypeWorkstation;
  std::string text = std::string(kWindows) + " ";
  if (server) text += std::string(kServer) + " ";
  const auto host = std::make_tuple(record.major, record.minor, record.servicePackMajor);
  for (const Release& release : kReleases) {
    if (release.server != server) continue;
    // Tuples compare major first, then minor, then service pack. A workstation at 6.1 with service
    // pack 1 is below 6.2 and stops at "7 SP1"; a 10.0 host passes 6.2 on the major number alone.
    // A server at 6.1 with service pack 1 still reads "2008 R2", as server rows all have service
    // pack 0.
    if (host >= std::make_tuple(release.major, release.minor, release.servicePackMajor)) {
      return text + release.words;
    }
  }
  return text + kUnknown;
}

const char* windowsArchitectureName(std::uint16_t processorArchitecture) {
  switch (processorArchitecture) {
    case kProcessorArchitectureIntel:
      return kArchX86;
    case kProcessorArchitectureAmd64:
      return kArchX86_64;
    default:
      return kArchUnknown;
  }
}

}  // namespace platform
}  // namespace zent
