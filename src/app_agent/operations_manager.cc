#include "app_agent/operations_manager.h"

#include <cstdlib>
#include <vector>

#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <zip.h>

#include "AppAgentConfigRequest.pb.h"
#include "Common.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "agent/log.h"
#include "app_agent/http/file_upload_request.h"

namespace zent {
namespace agent {

namespace fs = boost::filesystem;

const char* const kOperationStatusNames[kNumOperationStatuses] = {
    "PENDING", "IN_PROGRESS", "MARKED_AS_CANCELLED", "CANCELLED",
    "SUCCESSFUL", "FAILED", "TIMEDOUT", "MARKED_AS_TIMEDOUT"};

const char* operationStatusName(OperationStatus status) {
  const auto index = static_cast<std::int32_t>(status);
  if (index < 0 || index >= kNumOperationStatuses) return kOperationStatusNames[0];
  return kOperationStatusNames[index];
}

const std::string OperationsManager::kLogsOperationName = "OPERATION_APP_AGENT_LOGS";

namespace {

// A path as the file system library prints it: in double quotes, with every
// double quote or "&" inside preceded by "&".
std::string quotedPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  out += '"';
  return out;
}

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Waiting or left-over temporary archives: "tmp-" ... ".zip".
bool isTemporaryArchive(const std::string& name) {
  static const std::string kPrefix = "tmp-";
  static const std::string kExtension = ".zip";
  return name.size() > kPrefix.size() && name.compare(0, kPrefix.size(), kPrefix) == 0 &&
         name.size() >= kExtension.size() &&
         name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) == 0;
}

std::string defaultTempRoot() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? std::string(base) : std::string("/tmp");
}

}  // namespace

OperationsManager::OperationsManager(Logger& logger, std::string tempRoot)
    : Loggable(logger), tempRoot_(tempRoot.empty() ? defaultTempRoot() : std::move(tempRoot)) {}

OperationsManager::~OperationsManager() { removeArchive(); }

void OperationsManager::handleOperationInfo(const AppAgentOperationInfo& info) {
  for (const auto& operation : info.newoperations()) handleOperation(operation);
}

bool OperationsManager::handleOperation(const AppAgentOperation& operation) {
  if (operation.operationname() != kLogsOperationName || operation.properties_size() > 0) return false;

  if (currentOperationId_ != -1) {
    cancelLogUploadRequest(static_cast<std::int32_t>(currentOperationId_));
    removeArchive();
    currentOperationId_ = -1;
  }

  const std::int64_t id = operation.has_parent() ? operation.parent().id() : 0;
  const auto key = static_cast<std::int32_t>(id);
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Handling log file upload operation %1%", id);
  operations_.emplace(key, OperationRecord{key, OperationStatus::IN_PROGRESS});

  const bool added = addLogUploadRequest(operation);
  if (added) {
    currentOperationId_ = id;
  } else {
    operations_[key] = OperationRecord{key, OperationStatus::FAILED};
    currentOperationId_ = -1;
  }
  return added;
}

bool OperationsManager::addLogUploadRequest(const AppAgentOperation& operation) {
  const std::set<std::string>& directories = logger_->logDirectories();
  if (directories.empty()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Failed to upload log files: no log directories configured.");
    return false;
  }

  // A private directory for the archive, so that nothing else can reach the
  // file between its creation and its upload.
  std::string pattern = tempRoot_ + "/zent-logs-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to create log file archive: %1%, %2%",
             quotedPath(pattern), reason);
    return false;
  }
  archiveDirectory_ = buffer.data();

  std::string archivePath;
  try {
    const fs::path unique = fs::unique_path("%%%%-%%%%-%%%%-%%%%");
    archivePath = (fs::path(archiveDirectory_) / ("tmp-" + unique.string() + ".zip")).string();
  } catch (const std::exception& e) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to create log file archive: %1%, %2%",
             quotedPath(archiveDirectory_), e.what());
    removeArchive();
    return false;
  }
  if (!createLogFileArchive(archivePath, directories)) {
    removeArchive();
    return false;
  }
  logArchivePath_ = archivePath;

  currentOperationId_ = operation.has_parent() ? operation.parent().id() : 0;
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Added log upload request %1%", currentOperationId_);
  return true;
}

bool OperationsManager::createLogFileArchive(const std::string& archivePath,
                                             const std::set<std::string>& directories) {
  int errorCode = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode);
  if (archive == nullptr) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to create log file archive: %1%, %2%",
             quotedPath(archivePath), zipErrorText(errorCode));
    return false;
  }
  if (!addDirectoriesToArchive(archive, directories)) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to build log file archive: %1%",
             zip_strerror(archive));
    zip_discard(archive);
    return false;
  }
  if (zip_close(archive) < 0) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to write log file archive: %1%",
             zip_strerror(archive));
    zip_discard(archive);
    return false;
  }
  return true;
}

bool OperationsManager::addDirectoriesToArchive(zip_t* archive, const std::set<std::string>& directories) {
  bool depthWarned = false;
  for (const std::string& directory : directories) {
    const fs::path path(directory);
    if (!addToArchive(archive, path.parent_path().string(), path.filename().string(), 0, depthWarned))
      return false;
  }
  return true;
}

bool OperationsManager::addToArchive(zip_t* archive, const std::string& base, const std::string& relative,
                                     int depth, bool& depthWarned) {
  const fs::path relativePath(relative);
  const fs::path full = fs::path(base) / relativePath;

  // The configured roots may themselves be links; nothing below them is
  // followed (a link could lead out of the log directories or into a cycle).
  boost::system::error_code error;
  const fs::file_status status = depth == 0 ? fs::status(full, error) : fs::symlink_status(full, error);
  if (error && error != boost::system::errc::no_such_file_or_directory) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to add file %2% to log file archive: %1%",
             error.message(), full.string());
    return false;
  }

  if (status.type() == fs::directory_file) {
    if (zip_dir_add(archive, relative.c_str(), 0) < 0) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to add directory to log file archive: %1%",
               zip_strerror(archive));
      return false;
    }
    if (depth >= kMaxArchiveDepth) {
      if (!depthWarned) {
        depthWarned = true;
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
                 "Log file archive leaves out what lies deeper than %1% levels, first below %2%",
                 kMaxArchiveDepth, full.string());
      }
      return true;
    }
    fs::directory_iterator it(full, error);
    const fs::directory_iterator end;
    while (!error && it != end) {
      if (!addToArchive(archive, base, (relativePath / it->path().filename()).string(), depth + 1, depthWarned))
        return false;
      it.increment(error);
    }
    if (error) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to add directory to log file archive: %1%",
               error.message() + " (" + full.string() + ")");
      return false;
    }
    return true;
  }

  if (isTemporaryArchive(relativePath.filename().string())) return true;
  // Only regular files go in: a FIFO would block the read, a device or socket
  // has nothing to archive, and a link below a root is not followed. A root
  // that does not exist goes on to fail the archive.
  const bool missingRoot = depth == 0 && status.type() == fs::file_not_found;
  if (status.type() != fs::regular_file && !missingRoot) return true;

  zip_source_t* source = zip_source_file(archive, full.string().c_str(), 0, 0);
  if (source == nullptr) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to add file %2% to log file archive: %1%",
             zip_strerror(archive), full.string());
    return false;
  }
  if (zip_file_add(archive, relative.c_str(), source, 0) < 0) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to add file %2% to log file archive: %1%",
             zip_strerror(archive), full.string());
    zip_source_free(source);
    return false;
  }
  return true;
}

void OperationsManager::reportLogUploadRequest(http::FileUploadRequest& request) {
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Report log upload request %1%", currentOperationId_);
  const auto id = static_cast<std::int32_t>(currentOperationId_);
  if (currentOperationId_ != -1) request.prepare(id, logArchivePath_);
  removeArchive();
  const bool waited = currentOperationId_ != -1;
  currentOperationId_ = -1;
  // An archive that could not be read is not sent; its operation ends here.
  if (waited && !request.prepared()) failLogUploadRequest(id);
}

void OperationsManager::setStatus(std::int32_t operationId, OperationStatus status, const char* message) {
  auto it = operations_.find(operationId);
  if (it == operations_.end()) return;
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, message, operationId);
  it->second.status = status;
}

void OperationsManager::completeLogUploadRequest(std::int32_t operationId) {
  setStatus(operationId, OperationStatus::SUCCESSFUL, "Completed log upload request %1%");
}

void OperationsManager::failLogUploadRequest(std::int32_t operationId) {
  setStatus(operationId, OperationStatus::FAILED, "Failed log upload request %1%");
}

void OperationsManager::cancelLogUploadRequest(std::int32_t operationId) {
  setStatus(operationId, OperationStatus::CANCELLED, "Cancelled log upload request %1%");
}

void OperationsManager::reportOperationStatuses(zentrovalis::pb::Agent::AgentConfigRequest& request) {
  std::unordered_set<std::int32_t> reported;
  for (const auto& entry : operations_) {
    auto* pair = request.add_appagentoperationstatus();
    pair->set_name(std::to_string(entry.second.operationId));
    pair->set_value(operationStatusName(entry.second.status));
    if (entry.second.status != OperationStatus::IN_PROGRESS) reported.insert(entry.first);
  }
  removeOperations(reported);
}

void OperationsManager::removeOperations(const std::unordered_set<std::int32_t>& operationIds) {
  for (std::int32_t id : operationIds) operations_.erase(id);
}

void OperationsManager::removeArchive() {
  if (archiveDirectory_.empty()) return;
  boost::system::error_code ignored;
  fs::remove_all(archiveDirectory_, ignored);
  archiveDirectory_.clear();
}

}  // namespace agent
}  // namespace zent
