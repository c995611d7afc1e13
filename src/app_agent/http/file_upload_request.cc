/*
 * Uploads a log archive to the controller as a multipart form and reports the outcome to the
 * operations manager. Construction announces the request to that manager; prepare then ties it to
 * an operation, opens the archive and builds the text before and after the file bytes. The archive
 * is streamed from its descriptor only when the body is written. On completion the manager hears
 * of success or failure before the upload slot is freed. The raw pointers to parts of the state
 * are used there only while the state is locked.
 */
#include "app_agent/http/file_upload_request.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/http/request_slot.h"
#include "agent/log.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/operations_manager.h"

namespace zent {
namespace agent {
namespace http {

const std::string FileUploadRequest::kBoundary = "ZJrTlGrk9SZkZNsjGnGAxSIM-ixYV0gFeW";
const std::string FileUploadRequest::kPathPrefix =
    "/controller/FileUploadServlet?action=app_agent_operation&operation-id=";

namespace {

const std::string kName = "File upload";
const std::string kMethod = "POST";
// Built from kBoundary, which must stay defined above it: within one source file, such globals are
// initialised in order of definition. The boundary here has to equal the one written into the
// body.
const std::string kContentType = "multipart/form-data; boundary=" + FileUploadRequest::kBoundary;
const std::string kInvalidState = "Attempting to access invalid agent state";

// A name as it may stand inside the quoted part headers: a quote, CR or LF
// would break the body.
std::string safeNamePart(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    // Works byte by byte, so "web tier/1" becomes "web_tier_1" and a two-byte UTF-8 character
    // becomes two underscores.
    if (!keep) c = '_';
  }
  return out;
}

// Releases the request's slot when the completion is left, however it is left.
class SlotRelease {
 public:
  // A null slot is allowed and makes the guard do nothing. Copying is disabled so that one
  // completion releases once.
  SlotRelease(RequestSlot* slot, const Request* request) : slot_(slot), request_(request) {}
  ~SlotRelease() {
    if (slot_ != nullptr) slot_->releaseIfHolds(request_);
  }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  RequestSlot* slot_;
  const Request* request_;
};

}  // namespace

FileUploadRequest::FileUploadRequest(const std::shared_ptr<AppAgentState>& state, Clock clock)
    : FileUploadRequest(state, state->logger(),
                        StateParts{&state->agentInfo(), &state->operationsManager(),
                                   &state->appControllerSession().fileUploadSlot},
                        std::move(clock)) {}

// Pointers in parts may be null, and each use checks for that. An empty clock is replaced by the
// system clock, so clock_ can be called without a test.
FileUploadRequest::FileUploadRequest(std::weak_ptr<AppAgentState> appAgentState, Logger& logger,
                                     StateParts parts, Clock clock)
    : Loggable(logger),
      AgentRequestBase(std::move(appAgentState)),
      parts_(parts),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  // The manager receives the request while its constructor is still running, though all the fields
  // are initialised by then.
  if (parts_.operationsManager != nullptr) parts_.operationsManager->reportLogUploadRequest(*this);
}

const std::string& FileUploadRequest::name() const { return kName; }
const std::string& FileUploadRequest::method() const { return kMethod; }
const std::string& FileUploadRequest::contentType() const { return kContentType; }

// Writes head, archive and tail back to back; the buffer must have room for all three.
void FileUploadRequest::writeBody(char* buffer) const {
  buffer += head_.copy(buffer, head_.size());
  std::uint64_t done = 0;
  while (archive_ && done < archiveSize_) {
    // Reads at most 1 MiB per call, so an archive of 2.5 MiB takes at least three reads. Short
    // reads are fine, since the loop continues from done.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(archiveSize_ - done, 1u << 20));
    // pread takes its own offset and leaves the descriptor's position alone, so the body can be
    // written again from the start.
    const ssize_t n = ::pread(*archive_, buffer + done, want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Stops on a read error and also on end of file, which comes early if the archive shrank after
    // prepare.
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  if (done < archiveSize_) {
    // Exactly bodySize() bytes are owed; the controller will find the
    // archive unreadable.
    std::memset(buffer + done, 0, static_cast<std::size_t>(archiveSize_ - done));
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to read log file archive %1%", archivePath_);
  }
  // Advances by the promised size and not by done, so the tail lands in the right place after a
  // short read too.
  buffer += archiveSize_;
  tail_.copy(buffer, tail_.size());
}

std::string FileUploadRequest::isoTime(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::int64_t seconds = sinceEpoch / 1000000;
  std::int64_t micros = sinceEpoch % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow. One microsecond before the
  // epoch gives 0 seconds and -1 micros, which becomes -1 seconds and 999999 micros, printed as
  // 1969-12-31T23:59:59.999999.
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out = text;
  // The fraction appears only when it is not zero, always with six digits: 250 microseconds print
  // as ".000250".
  if (micros != 0) {
    std::snprintf(text, sizeof text, ".%06d", static_cast<int>(micros));
    out += text;
  }
  return out;
}

// Tier "web tier" and application "shop" at the epoch give
// "web_tier_shop_1970-01-01T00:00:00_logs.zip". The time is not filtered, as its format yields no
// quote or line break.
std::string FileUploadRequest::partFileName(const AppAgentInfo& info, std::chrono::system_clock::time_point now) {
  return safeNamePart(info.tierName) + "_" + safeNamePart(info.appName) + "_" + isoTime(now) + "_logs.zip";
}

void FileUploadRequest::prepare(std::int32_t operationId, const std::string& archivePath) {
  const auto state = lockAppAgentState();
  if (!state) {
    ZENT_LOG(*logger_, kChannelProtobuf, LogLevel::WARN, kInvalidState.c_str());
    return;
  }
  // Path and operation id are set before the archive is opened, so they are in place even when
  // opening fails.
  path_ = kPathPrefix + std::to_string(operationId);
  operationId_ = operationId;
  const std::string fileName =
      parts_.agentInfo != nullptr ? partFileName(*parts_.agentInfo, clock_()) : partFileName(AppAgentInfo(), clock_());

  const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // fstat asks the open descriptor, so the size belongs to the very file that will be read.
  // Directories, pipes and other non-regular files are refused.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to read log file archive %1%", archivePath);
    return;
  }
  // The last share closes the descriptor. Reading goes through it and not through the path, so
  // deleting or renaming the archive later does not take the data away.
  archive_ = std::shared_ptr<const int>(new int(fd), [](const int* descriptor) {
    ::close(*descriptor);
    delete descriptor;
  });
  archivePath_ = archivePath;
  archiveSize_ = static_cast<std::uint64_t>(info.st_size);

  head_ = "\r\n--" + kBoundary;
  head_ += "\r\nContent-Disposition: form-data; name=\"" + fileName;
  head_ += "\"; filename=\"" + fileName + "\"";
  // The size is promised here before any byte is read, which is why writeBody must deliver exactly
  // that many.
  head_ += "\r\nContent-Length: " + std::to_string(archiveSize_);
  head_ += "\r\nContent-Type: application/octet-stream";
  head_ += "\r\n\r\n";
  tail_ = "\r\n--" + kBoundary + "--\r\n";
  // Set last, after the descriptor, size, head and tail are all in place; the early returns above
  // leave the flag as it was.
  prepared_ = true;
}

void FileUploadRequest::handleResponse(ResponseStatus status, std::int32_t httpStatus, const char*,
                                       std::uint64_t) {
  const auto self = keepAlive();
  const auto state = lockAppAgentState();
  if (!state) {
    ZENT_LOG(*logger_, kChannelProtobuf, LogLevel::WARN, kInvalidState.c_str());
    return;
  }
  // Declared after self and state so that it is destroyed before them: the slot is released while
  // both the state and this request are still alive. Standing outside the try block, it also acts
  // after a caught exception.
  SlotRelease release(parts_.fileUploadSlot, this);
  try {
    if (status != ResponseStatus::SUCCESS) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "%1% request error {http status %2%}", name(), httpStatus);
      if (parts_.operationsManager != nullptr) parts_.operationsManager->failLogUploadRequest(operationId_);
    } else {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "%1% response {%2%}", name(), httpStatus);
      if (parts_.operationsManager != nullptr) parts_.operationsManager->completeLogUploadRequest(operationId_);
    }
  } catch (const std::exception& e) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "%1% response handling failed: %2%", name(), e.what());
  } catch (...) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "%1% response handling failed", name());
  }
}

}  // namespace http
}  // namespace agent
}  // namespace zent
