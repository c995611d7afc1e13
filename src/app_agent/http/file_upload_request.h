#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/http/request.h"
#include "agent/logger.h"
#include "app_agent/http/agent_request_base.h"

namespace zent {
namespace agent {

struct AppAgentInfo;
class OperationsManager;

namespace http {

class RequestSlot;

// Carries the waiting log archive to the controller as the one file part of a
// multipart/form-data body; the operation id goes into the query, and the
// outcome sets the operation's final status. The constructor takes the
// archive over from the operations manager, which deletes its name right
// after: the request keeps the file open and writes the body from it, so the
// archive is never held in memory beside the copy the transport takes.
// Send it only when prepared(): an archive that could not be read gives no
// body and its operation has already failed.
class FileUploadRequest : public Request, public Loggable, public AgentRequestBase {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // What the request uses of its application agent state; touched only while
  // that state still exists.
  struct StateParts {
    const AppAgentInfo* agentInfo = nullptr;
    OperationsManager* operationsManager = nullptr;
    RequestSlot* fileUploadSlot = nullptr;
  };

  static const std::string kBoundary;  // "ZJrTlGrk9SZkZNsjGnGAxSIM-ixYV0gFeW"
  static const std::string kPathPrefix;

  // The upload of the state's waiting archive: the state's logger, agent
  // information, operations manager and file upload slot.
  explicit FileUploadRequest(const std::shared_ptr<AppAgentState>& state, Clock clock = Clock());
  // clock: the UTC wall clock for the part file name (the system clock when
  // empty).
  FileUploadRequest(std::weak_ptr<AppAgentState> appAgentState, Logger& logger, StateParts parts,
                    Clock clock = Clock());

  // Opens the archive for the multipart body and puts the id into the path.
  void prepare(std::int32_t operationId, const std::string& archivePath);
  // True once a body has been built from a readable archive.
  bool prepared() const { return prepared_; }
  std::int32_t operationId() const { return operationId_; }

  const std::string& name() const override;
  RequestDestination destination() const override { return RequestDestination::CONTROLLER; }
  const std::string& method() const override;
  const std::string& path() const override { return path_; }
  const std::string& contentType() const override;
  std::uint64_t bodySize() const override { return head_.size() + archiveSize_ + tail_.size(); }
  void writeBody(char* buffer) const override;
  void handleResponse(ResponseStatus status, std::int32_t httpStatus, const char* data,
                      std::uint64_t length) override;

  // The part's field and file name: tier "_" application "_" UTC time
  // "_logs.zip", every byte of the names outside [A-Za-z0-9._-] as "_".
  static std::string partFileName(const AppAgentInfo& info, std::chrono::system_clock::time_point now);
  // ISO 8601 extended UTC time; ".ffffff" only when the microseconds are not 0.
  static std::string isoTime(std::chrono::system_clock::time_point now);

 private:
  StateParts parts_;
  Clock clock_;
  std::string path_;
  std::int32_t operationId_ = 0;
  // The body: head_, the archive's bytes read from archive_, tail_.
  std::string head_;
  std::string tail_;
  std::string archivePath_;  // for the log line of a failed read
  std::shared_ptr<const int> archive_;  // the open descriptor; closed with the last owner
  std::uint64_t archiveSize_ = 0;
  bool prepared_ = false;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
