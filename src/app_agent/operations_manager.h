#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "agent/logger.h"

struct zip;

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class AppAgentOperation;
class AppAgentOperationInfo;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zentrovalis {
namespace pb {
namespace Agent {
class AgentConfigRequest;
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

namespace http {
class FileUploadRequest;
}

// The status of a controller-requested operation, as reported back in every
// configuration request.
enum class OperationStatus : std::int32_t {
  PENDING = 0,
  IN_PROGRESS = 1,
  MARKED_AS_CANCELLED = 2,
  CANCELLED = 3,
  SUCCESSFUL = 4,
  FAILED = 5,
  TIMEDOUT = 6,
  MARKED_AS_TIMEDOUT = 7,
};

constexpr int kNumOperationStatuses = 8;
extern const char* const kOperationStatusNames[kNumOperationStatuses];

// "PENDING" ... "MARKED_AS_TIMEDOUT"; "PENDING" for an out-of-range value.
const char* operationStatusName(OperationStatus status);

struct OperationRecord {
  std::int32_t operationId;
  OperationStatus status;
};

// Carries out the controller's operations. The only one this agent knows is
// "OPERATION_APP_AGENT_LOGS": zip the logger's log directories and keep the
// archive until the file upload request takes it. Keeps the status of every
// accepted operation until a configuration request has reported its final
// status once. JavaScript thread only; no lock.
//
// The archive is written into a private directory (mode 0700) made for it in
// the system temporary directory, never into a log directory; that directory
// goes with the archive (handed over, cancelled, failed, or the manager
// destroyed). The walk of the log directories follows no symbolic link below
// the configured roots, archives only regular files and directories, and stops
// descending at kMaxArchiveDepth.
class OperationsManager : public Loggable {
 public:
  using AppAgentOperation = com::corvanthine::ee::dto::pb::AppAgentOperation;
  using AppAgentOperationInfo = com::corvanthine::ee::dto::pb::AppAgentOperationInfo;

  static constexpr int kMaxArchiveDepth = 16;
  static const std::string kLogsOperationName;  // "OPERATION_APP_AGENT_LOGS"

  // tempRoot: where the archive directories are made; empty means $TMPDIR,
  // else "/tmp".
  explicit OperationsManager(Logger& logger, std::string tempRoot = std::string());
  OperationsManager(const OperationsManager&) = delete;
  OperationsManager& operator=(const OperationsManager&) = delete;
  // Removes a waiting archive and its directory.
  virtual ~OperationsManager();

  // Handles every new operation of a configuration answer, in order.
  void handleOperationInfo(const AppAgentOperationInfo& info);
  // True when the operation was a log operation and its archive now waits.
  bool handleOperation(const AppAgentOperation& operation);
  bool addLogUploadRequest(const AppAgentOperation& operation);
  // Writes a complete archive of the directories at archivePath.
  virtual bool createLogFileArchive(const std::string& archivePath, const std::set<std::string>& directories);

  // Hands the waiting archive to the upload request under construction and
  // deletes it; an archive the request could not read ends the operation
  // FAILED.
  void reportLogUploadRequest(http::FileUploadRequest& request);
  void completeLogUploadRequest(std::int32_t operationId);
  void failLogUploadRequest(std::int32_t operationId);
  void cancelLogUploadRequest(std::int32_t operationId);

  // Appends one "appAgentOperationStatus" pair per entry (ascending id), then
  // forgets the entries whose status is final.
  void reportOperationStatuses(zentrovalis::pb::Agent::AgentConfigRequest& request);
  void removeOperations(const std::unordered_set<std::int32_t>& operationIds);

  const std::map<std::int32_t, OperationRecord>& operations() const { return operations_; }
  // -1 when no archive waits.
  std::int64_t currentOperationId() const { return currentOperationId_; }
  const std::string& logArchivePath() const { return logArchivePath_; }

 private:
  bool addDirectoriesToArchive(struct zip* archive, const std::set<std::string>& directories);
  bool addToArchive(struct zip* archive, const std::string& base, const std::string& relative, int depth,
                    bool& depthWarned);
  void setStatus(std::int32_t operationId, OperationStatus status, const char* message);
  // Deletes the last archive and its directory (missing ones are no error).
  void removeArchive();

  std::map<std::int32_t, OperationRecord> operations_;
  std::int64_t currentOperationId_ = -1;
  std::string logArchivePath_;
  std::string archiveDirectory_;  // the private directory of the last archive; empty once removed
  std::string tempRoot_;
};

}  // namespace agent
}  // namespace zent
