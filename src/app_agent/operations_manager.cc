#include "app_agent/operations_manager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Every archive directory that exists in the process, so that one still
// waiting when the process exits is removed then: the environment's clean-up
// (which destroys the managers) does not run on process.exit().
struct ArchiveDirectories {
  std::mutex mutex;
  std::set<std::string> paths;
};

ArchiveDirectories& archiveDirectories() {
  static auto* directories = new ArchiveDirectories;  // never destroyed: used until the very end
  return *directories;
}

std::atomic<bool> processExiting{false};

// Its destructor runs when the process exits (or the library is unloaded).
struct ExitSweep {
  ~ExitSweep() { OperationsManager::removeWaitingArchivesAtExit(); }
};

void registerArchiveDirectory(const std::string& path) {
  static ExitSweep sweep;  // armed by the first archive
  std::lock_guard<std::mutex> lock(archiveDirectories().mutex);
  archiveDirectories().paths.insert(path);
}

void unregisterArchiveDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(archiveDirectories().mutex);
  archiveDirectories().paths.erase(path);
}

int cancelRequested(zip_t*, void* flag) {
  return static_cast<std::atomic<bool>*>(flag)->load() || processExiting.load() ? 1 : 0;
}

std::int32_t low32(std::int64_t id) { return static_cast<std::int32_t>(id); }

// What a file costs of the budget: its bytes, what deflate may add to data
// that does not compress (a few bytes per block; 1/1024 is ample), and its
// entry.
std::uint64_t budgetCost(std::uint64_t size) { return size + size / 1024 + OperationsManager::kEntryOverheadBytes; }

// The left-out note is cut at this size; its budget is set aside up front.
constexpr std::size_t kLeftOutNoteMaxBytes = 64 * 1024;

}  // namespace

// One entry found by the walk, in walk order.
struct OperationsManager::WalkEntry {
  std::string relative;  // the entry name
  std::string full;      // the path on disk
  bool directory = false;
  bool missingRoot = false;  // a configured root that does not exist
  bool root = false;         // a configured root: a link there is followed
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  // What the walk saw of a file, to recognise it when it is read.
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  bool included = true;
};

// What the zip library reads for one file of the walk. The file is opened
// only when the library asks for its data, so one descriptor is open at a
// time however many files there are. It is opened without following a link
// and without blocking, since anyone who may write to a log directory can put
// a link or a FIFO in a file's place after the walk, and it is read only when
// the descriptor shows the regular file the walk saw (device and inode): what
// goes into the archive is what was checked. Anything else fails the open,
// and with it the archive, as a file that disappeared does.
//
// It yields at most the size the walk saw, so a log file that grows meanwhile
// does not stretch the archive past its budget, and what is left of a file
// that shrank; the zip library records the length it read.
struct OperationsManager::FileSource {
  FileSource(const WalkEntry& walked, std::atomic<bool>& cancelled) : entry(walked), cancel(cancelled) {
    zip_error_init(&error);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() {
    close();
    zip_error_fini(&error);
  }

  static zip_int64_t call(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command);
  bool open();
  zip_int64_t read(void* data, zip_uint64_t length);
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool fail(int zipError, int systemError) {
    zip_error_set(&error, zipError, systemError);
    failed = true;
    return false;
  }

  const WalkEntry& entry;
  std::atomic<bool>& cancel;
  int fd = -1;
  std::uint64_t offset = 0;
  bool failed = false;  // the file could not be opened, checked or read: `error` says why
  zip_error_t error;
};

bool OperationsManager::FileSource::open() {
  close();
  offset = 0;
  if (entry.missingRoot) return fail(ZIP_ER_OPEN, ENOENT);
  // O_NOCTTY: a terminal put in the file's place must not become the
  // process's controlling terminal before the check refuses it.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (entry.root ? 0 : O_NOFOLLOW);
  do {
    fd = ::open(entry.full.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(ZIP_ER_OPEN, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int reason = errno;
    close();
    return fail(ZIP_ER_READ, reason);
  }
  if (!S_ISREG(info.st_mode) || info.st_dev != entry.device || info.st_ino != entry.inode) {
    close();
    return fail(ZIP_ER_CHANGED, 0);
  }
  return true;
}

zip_int64_t OperationsManager::FileSource::read(void* data, zip_uint64_t length) {
  if (cancelRequested(nullptr, &cancel) != 0) {
    zip_error_set(&error, ZIP_ER_CANCELLED, 0);
    return -1;
  }
  if (fd < 0 || offset >= entry.size) return 0;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, entry.size - offset));
  ssize_t n;
  do {
    n = ::pread(fd, data, wanted, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    fail(ZIP_ER_READ, errno);
    return -1;
  }
  offset += static_cast<std::uint64_t>(n);
  return n;
}

zip_int64_t OperationsManager::FileSource::call(void* state, void* data, zip_uint64_t length,
                                                zip_source_cmd_t command) {
  FileSource& source = *static_cast<FileSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      return source.open() ? 0 : -1;
    case ZIP_SOURCE_READ:
      return source.read(data, length);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:  // the object itself belongs to the build
      source.close();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source.error);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      stat->size = source.entry.size;
      stat->mtime = static_cast<time_t>(source.entry.modifiedNs / 1000000000);
      return sizeof(*stat);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      // The file's mode as the zip library records it for a file it opens by
      // name.
      auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &source.error);
      if (attributes == nullptr) return -1;
      attributes->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
      attributes->host_system = ZIP_OPSYS_UNIX;
      attributes->external_file_attributes =
          (static_cast<zip_uint32_t>(source.entry.mode) << 16) | ((source.entry.mode & S_IWUSR) ? 0 : 1);
      return sizeof(*attributes);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source.error, data, length);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
      zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

const std::string OperationsManager::kLeftOutEntryName = "left-out-files.txt";

OperationsManager::OperationsManager(Logger& logger, std::string tempRoot, std::uint64_t budgetBytes)
    : Loggable(logger),
      tempRoot_(tempRoot.empty() ? defaultTempRoot() : std::move(tempRoot)),
      budgetBytes_(budgetBytes) {}

OperationsManager::~OperationsManager() {
  stopBuild();
  removeArchive();
}

void OperationsManager::stopBuild() {
  if (!buildThread_.joinable()) return;
  cancelBuild_ = true;
  buildThread_.join();
}

void OperationsManager::removeWaitingArchivesAtExit() {
  processExiting = true;  // a running build gives up
  std::lock_guard<std::mutex> lock(archiveDirectories().mutex);
  for (const std::string& path : archiveDirectories().paths) {
    boost::system::error_code ignored;
    fs::remove_all(path, ignored);
  }
  archiveDirectories().paths.clear();
}

void OperationsManager::handleOperationInfo(const AppAgentOperationInfo& info) {
  for (const auto& operation : info.newoperations()) handleOperation(operation);
}

bool OperationsManager::handleOperation(const AppAgentOperation& operation) {
  if (operation.operationname() != kLogsOperationName || operation.properties_size() > 0) return false;
  archiveReady();

  const std::int64_t id = operation.has_parent() ? operation.parent().id() : 0;
  const auto key = low32(id);
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Handling log file upload operation %1%", id);

  // The controller repeats an operation until it has seen its final status:
  // a known id gets no second archive.
  if (operations_.count(key) != 0 || std::find(finished_.begin(), finished_.end(), key) != finished_.end()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Log upload operation %1% is already known", id);
    return id == currentOperationId_ || id == deferredOperationId_ || id == uploadingOperationId_;
  }
  operations_.emplace(key, OperationRecord{key, OperationStatus::IN_PROGRESS});

  if (currentOperationId_ != -1) {
    // An archive is being built or waits: the newer operation takes it over.
    const std::int64_t earlier = currentOperationId_;
    cancelLogUploadRequest(low32(earlier));
    currentOperationId_ = id;
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Log upload request %1% takes over the archive of %2%", id,
             earlier);
    return true;
  }
  if (uploadingOperationId_ != -1) {
    if (deferredOperationId_ != -1) cancelLogUploadRequest(low32(deferredOperationId_));
    deferredOperationId_ = id;
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Log upload request %1% waits for the upload of %2%", id,
             uploadingOperationId_);
    return true;
  }

  const bool added = addLogUploadRequest(operation);
  if (!added) {
    operations_[key] = OperationRecord{key, OperationStatus::FAILED};
    currentOperationId_ = -1;
  }
  return added;
}

bool OperationsManager::addLogUploadRequest(const AppAgentOperation& operation) {
  return startBuild(operation.has_parent() ? operation.parent().id() : 0);
}

bool OperationsManager::startBuild(std::int64_t id) {
  std::set<std::string> directories = logger_->logDirectories();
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
  registerArchiveDirectory(archiveDirectory_);

  std::string archivePath;
  try {
    const fs::path unique = fs::unique_path("%%%%-%%%%-%%%%-%%%%");
    archivePath = (fs::path(archiveDirectory_) / ("tmp-" + unique.string() + ".zip")).string();
    cancelBuild_ = false;
    buildDone_ = false;
    buildResult_ = false;
    buildThread_ = std::thread([this, archivePath, directories] {
      bool built = false;
      try {
        built = createLogFileArchive(archivePath, directories);
      } catch (const std::exception& e) {
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to build log file archive: %1%", e.what());
      } catch (...) {
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to build log file archive: %1%",
                 "unknown exception");
      }
      {
        std::lock_guard<std::mutex> lock(buildMutex_);
        buildDone_ = true;
        buildResult_ = built;
      }
      buildEnded_.notify_all();
    });
  } catch (const std::exception& e) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to create log file archive: %1%, %2%",
             quotedPath(archiveDirectory_), e.what());
    removeArchive();
    return false;
  }
  logArchivePath_ = archivePath;
  currentOperationId_ = id;
  return true;
}

void OperationsManager::collectBuild() {
  if (!buildThread_.joinable()) return;
  bool built = false;
  {
    std::lock_guard<std::mutex> lock(buildMutex_);
    if (!buildDone_) return;
    built = buildResult_;
  }
  buildThread_.join();
  if (built) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Added log upload request %1%", currentOperationId_);
    return;
  }
  removeArchive();
  const std::int64_t id = currentOperationId_;
  currentOperationId_ = -1;
  if (id != -1) failLogUploadRequest(low32(id));
}

bool OperationsManager::archiveReady() {
  collectBuild();
  if (!buildRunning() && currentOperationId_ == -1 && uploadingOperationId_ == -1 && deferredOperationId_ != -1) {
    const std::int64_t id = deferredOperationId_;
    deferredOperationId_ = -1;
    if (!startBuild(id)) failLogUploadRequest(low32(id));
  }
  return currentOperationId_ != -1 && !buildRunning();
}

bool OperationsManager::awaitArchive(std::chrono::milliseconds timeout) {
  if (buildRunning()) {
    std::unique_lock<std::mutex> lock(buildMutex_);
    buildEnded_.wait_for(lock, timeout, [this] { return buildDone_; });
  }
  return archiveReady();
}

bool OperationsManager::createLogFileArchive(const std::string& archivePath,
                                             const std::set<std::string>& directories) {
  // The walk first: what is there, how large and how new.
  std::vector<WalkEntry> entries;
  bool depthWarned = false;
  for (const std::string& directory : directories) {
    const fs::path path(directory);
    if (!collect(path.parent_path().string(), path.filename().string(), 0, depthWarned, entries)) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to build log file archive: %1%",
               cancelBuild_ || processExiting ? "cancelled" : "the log directories could not be read");
      return false;
    }
  }

  walkEnded();

  int errorCode = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode);
  if (archive == nullptr) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to create log file archive: %1%, %2%",
             quotedPath(archivePath), zipErrorText(errorCode));
    return false;
  }
  zip_register_cancel_callback_with_state(archive, cancelRequested, nullptr, &cancelBuild_);
  // Both must outlive zip_close, which reads them.
  std::string leftOutNote;
  std::deque<FileSource> sources;
  if (!addEntries(archive, entries, sources, leftOutNote)) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to build log file archive: %1%",
             zip_strerror(archive));
    zip_discard(archive);
    return false;
  }
  if (zip_close(archive) < 0) {
    // The zip library stops at the first file that fails.
    auto failed = std::find_if(sources.begin(), sources.end(), [](const FileSource& s) { return s.failed; });
    if (failed != sources.end())
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to add file %2% to log file archive: %1%",
               zip_error_strerror(&failed->error), outsideText(failed->entry.full));
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to write log file archive: %1%",
             zip_strerror(archive));
    zip_discard(archive);
    return false;
  }
  return true;
}

bool OperationsManager::collect(const std::string& base, const std::string& relative, int depth,
                                bool& depthWarned, std::vector<WalkEntry>& entries) {
  if (cancelBuild_ || processExiting) return false;
  const fs::path relativePath(relative);
  const fs::path full = fs::path(base) / relativePath;

  // The configured roots may themselves be links; nothing below them is
  // followed (a link could lead out of the log directories or into a cycle).
  struct stat info {};
  const int result = depth == 0 ? ::stat(full.c_str(), &info) : ::lstat(full.c_str(), &info);
  const bool missing = result != 0 && errno == ENOENT;
  if (result != 0 && !missing) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to add file %2% to log file archive: %1%",
             std::error_code(errno, std::generic_category()).message(), full.string());
    return false;
  }

  WalkEntry entry;
  entry.relative = relative;
  entry.full = full.string();
  entry.root = depth == 0;
  if (!missing && S_ISDIR(info.st_mode)) {
    entry.directory = true;
    entries.push_back(std::move(entry));
    if (depth >= kMaxArchiveDepth) {
      if (!depthWarned) {
        depthWarned = true;
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
                 "Log file archive leaves out what lies deeper than %1% levels, first below %2%",
                 kMaxArchiveDepth, full.string());
      }
      return true;
    }
    boost::system::error_code error;
    fs::directory_iterator it(full, error);
    const fs::directory_iterator end;
    while (!error && it != end) {
      if (!collect(base, (relativePath / it->path().filename()).string(), depth + 1, depthWarned, entries))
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
  if (missing) {
    if (depth != 0) return true;
    entry.missingRoot = true;
  } else if (!S_ISREG(info.st_mode)) {
    return true;
  }
  entry.size = missing ? 0 : static_cast<std::uint64_t>(info.st_size);
  entry.modifiedNs = missing ? 0 : std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  entry.device = info.st_dev;
  entry.inode = info.st_ino;
  entry.mode = info.st_mode;
  entries.push_back(std::move(entry));
  return true;
}

bool OperationsManager::addEntries(zip_t* archive, std::vector<WalkEntry>& entries, std::deque<FileSource>& sources,
                                   std::string& leftOutNote) {
  // Directories (and a missing root) always go in; files newest first while
  // the budget lasts, with room set aside for the note of what is left out.
  std::uint64_t used = kLeftOutNoteMaxBytes + kEntryOverheadBytes;
  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].directory || entries[i].missingRoot)
      used += kEntryOverheadBytes;
    else
      files.push_back(i);
  }
  std::stable_sort(files.begin(), files.end(), [&entries](std::size_t a, std::size_t b) {
    return entries[a].modifiedNs > entries[b].modifiedNs;
  });
  std::vector<std::size_t> leftOut;
  for (std::size_t i : files) {
    const std::uint64_t cost = budgetCost(entries[i].size);
    if (used <= budgetBytes_ && cost <= budgetBytes_ - used) {
      used += cost;
    } else {
      entries[i].included = false;
      leftOut.push_back(i);
    }
  }

  for (const WalkEntry& entry : entries) {
    if (entry.directory) {
      if (zip_dir_add(archive, entry.relative.c_str(), 0) < 0) {
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to add directory to log file archive: %1%",
                 zip_strerror(archive));
        return false;
      }
      continue;
    }
    if (!entry.included) continue;
    sources.emplace_back(entry, cancelBuild_);
    zip_source_t* source = zip_source_function(archive, FileSource::call, &sources.back());
    if (source == nullptr) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to add file %2% to log file archive: %1%",
               zip_strerror(archive), outsideText(entry.full));
      return false;
    }
    if (zip_file_add(archive, entry.relative.c_str(), source, 0) < 0) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to add file %2% to log file archive: %1%",
               zip_strerror(archive), outsideText(entry.full));
      zip_source_free(source);
      return false;
    }
  }
  if (leftOut.empty()) return true;

  std::uint64_t leftOutBytes = 0;
  std::string named;
  std::size_t listed = 0;
  for (std::size_t n = 0; n < leftOut.size(); ++n) {
    const WalkEntry& entry = entries[leftOut[n]];
    leftOutBytes += entry.size;
    // Escaped as in the log: a file name must not add lines of its own.
    const std::string line = outsideText(entry.relative) + " (" + std::to_string(entry.size) + " bytes)\n";
    if (leftOutNote.size() + line.size() <= kLeftOutNoteMaxBytes - 64) {
      leftOutNote += line;
      ++listed;
    }
    if (n < kLeftOutNamedInLog) named += (n == 0 ? "" : ", ") + outsideText(entry.relative);
  }
  if (listed < leftOut.size()) leftOutNote += "and " + std::to_string(leftOut.size() - listed) + " more files\n";
  if (leftOut.size() > kLeftOutNamedInLog)
    named += ", and " + std::to_string(leftOut.size() - kLeftOutNamedInLog) + " more";
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
           "Log file archive leaves out %1% files (%2% bytes) beyond its budget of %3% bytes: %4%",
           leftOut.size(), leftOutBytes, budgetBytes_, named);

  zip_source_t* note = zip_source_buffer(archive, leftOutNote.data(), leftOutNote.size(), 0);
  if (note == nullptr || zip_file_add(archive, kLeftOutEntryName.c_str(), note, 0) < 0) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Failed to add file %2% to log file archive: %1%",
             zip_strerror(archive), kLeftOutEntryName);
    if (note != nullptr) zip_source_free(note);
  }
  return true;
}

void OperationsManager::reportLogUploadRequest(http::FileUploadRequest& request) {
  if (!archiveReady()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "No log file archive ready for upload");
    return;
  }
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Report log upload request %1%", currentOperationId_);
  const std::int64_t id = currentOperationId_;
  // The request keeps the file open; the name and its directory go now.
  request.prepare(low32(id), logArchivePath_);
  removeArchive();
  currentOperationId_ = -1;
  if (request.prepared()) {
    uploadingOperationId_ = id;
  } else {
    // An archive that could not be read is not sent; its operation ends here.
    failLogUploadRequest(low32(id));
  }
}

void OperationsManager::setStatus(std::int32_t operationId, OperationStatus status, const char* message) {
  auto it = operations_.find(operationId);
  if (it == operations_.end()) return;
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, message, operationId);
  it->second.status = status;
}

void OperationsManager::completeLogUploadRequest(std::int32_t operationId) {
  if (uploadingOperationId_ != -1 && low32(uploadingOperationId_) == operationId) uploadingOperationId_ = -1;
  setStatus(operationId, OperationStatus::SUCCESSFUL, "Completed log upload request %1%");
}

void OperationsManager::failLogUploadRequest(std::int32_t operationId) {
  if (uploadingOperationId_ != -1 && low32(uploadingOperationId_) == operationId) uploadingOperationId_ = -1;
  setStatus(operationId, OperationStatus::FAILED, "Failed log upload request %1%");
}

void OperationsManager::cancelLogUploadRequest(std::int32_t operationId) {
  setStatus(operationId, OperationStatus::CANCELLED, "Cancelled log upload request %1%");
}

void OperationsManager::reportOperationStatuses(zentrovalis::pb::Agent::AgentConfigRequest& request) {
  archiveReady();
  std::unordered_set<std::int32_t> reported;
  for (const auto& entry : operations_) {
    auto* pair = request.add_appagentoperationstatus();
    pair->set_name(std::to_string(entry.second.operationId));
    pair->set_value(operationStatusName(entry.second.status));
    if (entry.second.status != OperationStatus::IN_PROGRESS) {
      reported.insert(entry.first);
      finished_.push_back(entry.first);
      if (finished_.size() > kRememberedFinished) finished_.pop_front();
    }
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
  unregisterArchiveDirectory(archiveDirectory_);
  archiveDirectory_.clear();
}

}  // namespace agent
}  // namespace zent
