#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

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
// status once. Called on the JavaScript thread only.
//
// The archive is built on a worker thread of the manager's own, never on the
// JavaScript thread: the walk and the compression grow with the log
// directories. The JavaScript thread learns that a build ended when it next
// calls in (archiveReady, the status report, a new operation). Only one
// archive exists at a time: an operation that arrives while one is being
// built or waits takes that archive over (the earlier operation is
// CANCELLED); one that arrives while an upload is on its way waits IN_PROGRESS
// and its build starts once that upload has ended; an operation whose id is
// already in the table, or among the last kRememberedFinished whose final
// status was reported, is a repeat and changes nothing.
//
// The files that go in are bounded by a budget of bytes (file sizes plus
// kEntryOverheadBytes per entry): the newest files go in first, and what does
// not fit is left out, named in one WARN and in the entry kLeftOutEntryName
// of the archive itself (names escaped as in the log). Each file goes in with
// at most the size it had during the walk, so a log file that grows meanwhile
// does not stretch the archive; one that shrank goes in with what is left.
//
// The archive is written into a private directory (mode 0700) made for it in
// the system temporary directory, never into a log directory; that directory
// goes with the archive (handed over, cancelled, failed, the manager
// destroyed, or the process exiting). The walk of the log directories follows
// no symbolic link below the configured roots, archives only regular files
// and directories, and stops descending at kMaxArchiveDepth. Each file is
// opened once, when its data is written, without following a link or
// blocking, and read through that descriptor only if it shows the regular
// file the walk saw; a file gone or replaced by then fails the archive.
//
// Destruction cancels a running build and waits for its thread, which uses
// only the logger and the manager's own fields: the logger must outlive the
// manager. A subclass that overrides createLogFileArchive must call
// stopBuild() in its own destructor.
class OperationsManager : public Loggable {
 public:
  using AppAgentOperation = com::corvanthine::ee::dto::pb::AppAgentOperation;
  using AppAgentOperationInfo = com::corvanthine::ee::dto::pb::AppAgentOperationInfo;

  static constexpr int kMaxArchiveDepth = 16;
  // The default budget: the whole of the logger's default rotation (five
  // files of 5 MB) fits with room to spare, and the upload, which the host
  // road hands to JavaScript as one buffer, stays well below the size of
  // the largest answer the agent itself accepts (50 MB).
  static constexpr std::uint64_t kDefaultArchiveBudgetBytes = 32ull * 1048576ull;
  // What one entry costs of the budget besides its content: its local and
  // central headers and its name, with room for a name up to 150 bytes.
  static constexpr std::uint64_t kEntryOverheadBytes = 256;
  // The WARN about files left out names at most this many of them.
  static constexpr std::size_t kLeftOutNamedInLog = 20;
  // How many reported operations are remembered to recognise repeats.
  static constexpr std::size_t kRememberedFinished = 16;
  static const std::string kLogsOperationName;  // "OPERATION_APP_AGENT_LOGS"
  static const std::string kLeftOutEntryName;   // "left-out-files.txt"

  // tempRoot: where the archive directories are made; empty means $TMPDIR,
  // else "/tmp". budgetBytes: the archive budget (see above).
  explicit OperationsManager(Logger& logger, std::string tempRoot = std::string(),
                             std::uint64_t budgetBytes = kDefaultArchiveBudgetBytes);
  OperationsManager(const OperationsManager&) = delete;
  OperationsManager& operator=(const OperationsManager&) = delete;
  // Cancels a running build, waits for its thread, and removes a waiting
  // archive and its directory.
  virtual ~OperationsManager();

  // Handles every new operation of a configuration answer, in order.
  void handleOperationInfo(const AppAgentOperationInfo& info);
  // True when the operation was a log operation and now has an archive being
  // built, waiting, or to be built once the running upload ends (a repeat
  // returns true as well).
  bool handleOperation(const AppAgentOperation& operation);
  bool addLogUploadRequest(const AppAgentOperation& operation);
  // Writes an archive of the directories at archivePath, within the budget.
  // Runs on the build thread.
  virtual bool createLogFileArchive(const std::string& archivePath, const std::set<std::string>& directories);

  // Takes in a build that has ended and starts a build that waited for an
  // upload to end; true when a finished archive waits for its upload.
  bool archiveReady();
  // Waits at most `timeout` for a running build to end, then archiveReady().
  // For tools and tests; it blocks the calling thread.
  bool awaitArchive(std::chrono::milliseconds timeout);

  // Hands the waiting archive to the upload request under construction and
  // deletes it; an archive the request could not read ends the operation
  // FAILED. Does nothing while the archive is still being built.
  void reportLogUploadRequest(http::FileUploadRequest& request);
  void completeLogUploadRequest(std::int32_t operationId);
  void failLogUploadRequest(std::int32_t operationId);
  void cancelLogUploadRequest(std::int32_t operationId);

  // Appends one "appAgentOperationStatus" pair per entry (ascending id), then
  // forgets the entries whose status is final.
  void reportOperationStatuses(zentrovalis::pb::Agent::AgentConfigRequest& request);
  void removeOperations(const std::unordered_set<std::int32_t>& operationIds);

  const std::map<std::int32_t, OperationRecord>& operations() const { return operations_; }
  // The operation whose archive is being built or waits; -1 when none.
  std::int64_t currentOperationId() const { return currentOperationId_; }
  const std::string& logArchivePath() const { return logArchivePath_; }
  std::uint64_t budgetBytes() const { return budgetBytes_; }

  // Removes the directories of every archive still waiting in the process
  // and stops running builds. Runs by itself when the process exits.
  static void removeWaitingArchivesAtExit();

 protected:
  // Cancels a running build and waits for its thread. The wait is bounded by
  // the thread's next look at the cancel flag: the walk looks before each
  // entry, and the write before each block it reads, and between those it
  // makes only calls that do not block (lstat and directory reads, and reads
  // of regular files opened without blocking), compresses one block, or
  // logs.
  void stopBuild();
  // Called on the build thread once the walk has ended, before any file is
  // read; does nothing. A seam for tests that change the log directories in
  // between; a subclass that overrides it must call stopBuild() in its own
  // destructor.
  virtual void walkEnded() {}

 private:
  struct WalkEntry;
  struct FileSource;

  // Starts the build of an archive for operation `id`; false (the reason
  // logged) when it cannot start.
  bool startBuild(std::int64_t id);
  // Takes in the result of a build whose thread has ended.
  void collectBuild();
  bool buildRunning() const { return buildThread_.joinable(); }
  bool collect(const std::string& base, const std::string& relative, int depth, bool& depthWarned,
               std::vector<WalkEntry>& entries);
  bool addEntries(struct zip* archive, std::vector<WalkEntry>& entries, std::deque<FileSource>& sources,
                  std::string& leftOutNote);
  void setStatus(std::int32_t operationId, OperationStatus status, const char* message);
  // Deletes the last archive and its directory (missing ones are no error).
  void removeArchive();

  std::map<std::int32_t, OperationRecord> operations_;
  std::deque<std::int32_t> finished_;  // the last reported final ones, oldest first
  std::int64_t currentOperationId_ = -1;
  // The operation whose archive is on its way to the controller; -1 when
  // none.
  std::int64_t uploadingOperationId_ = -1;
  // An operation that arrived during an upload; -1 when none.
  std::int64_t deferredOperationId_ = -1;
  std::string logArchivePath_;
  std::string archiveDirectory_;  // the private directory of the last archive; empty once removed
  std::string tempRoot_;
  const std::uint64_t budgetBytes_;

  // The build thread and what it hands back. buildDone_ and buildResult_ are
  // written by the build thread under buildMutex_; the thread itself is
  // started and joined on the JavaScript thread only.
  std::mutex buildMutex_;
  std::condition_variable buildEnded_;
  bool buildDone_ = false;
  bool buildResult_ = false;
  std::atomic<bool> cancelBuild_{false};
  std::thread buildThread_;
};

}  // namespace agent
}  // namespace zent
