/*
 * Checks how OperationsManager answers a log upload request: it packs the logger's log directories
 * into a zip under a temporary root and keeps a status per operation for the next config request.
 * Tests hand in operations with handleOperation or handleOperationInfo, wait with awaitArchive
 * because the build runs on its own thread, then open the zip with libzip or read the statuses
 * through report. Reading statuses has an effect the tests rely on: a finished one is reported
 * once and then dropped, while one in progress is reported again.
 */
#include "app_agent/operations_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <zip.h>

#include "AppAgentConfigRequest.pb.h"
#include "Common.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "support/capturing_logger.h"
#include "support/temp_dir.h"
#include "support/walk_hooked_operations_manager.h"

namespace zent {
namespace agent {
namespace {

namespace fs = boost::filesystem;
using com::corvanthine::ee::dto::pb::AppAgentOperation;
using com::corvanthine::ee::dto::pb::AppAgentOperationInfo;
using testing::CapturingLogger;
using testing::TempDir;
using zentrovalis::pb::Agent::AgentConfigRequest;

constexpr std::chrono::seconds kWait(60);

// The id sits in the parent message. An operation without a parent is taken as id 0, which one
// test covers by passing false.
AppAgentOperation logOperation(std::int64_t id, bool withParent = true) {
  AppAgentOperation op;
  op.set_operationname("OPERATION_APP_AGENT_LOGS");
  if (withParent) op.mutable_parent()->set_id(id);
  return op;
}

// The stream closes when the function returns, so the content is written out before a test starts
// a build.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Entry name -> content ("" for directories), read back with libzip.
std::map<std::string, std::string> readArchive(const std::string& path) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // Marks the test as failed without ending it, so the caller goes on with an empty map.
    ADD_FAILURE() << "cannot open " << path << " (" << error << ")";
    return entries;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string name = zip_get_name(archive, i, 0);
    std::string content;
    // A trailing slash is how zip marks a directory, which has no data to read.
    if (name.empty() || name.back() != '/') {
      zip_file_t* file = zip_fopen_index(archive, i, 0);
      char buffer[4096];
      // Signed, because zip_fread returns 0 at the end of an entry and -1 on an error; both end
      // the loop.
      zip_int64_t n;
      while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
      zip_fclose(file);
    }
    // The assignment below would silently overwrite a second entry of the same name, so duplicates
    // have to be caught here.
    EXPECT_EQ(entries.count(name), 0u) << "entry twice: " << name;
    entries[name] = content;
  }
  // Closes the archive without writing anything back, which suits one opened read-only.
  zip_discard(archive);
  return entries;
}

// Each pair is an operation id as text and its status name. They come in ascending order of id,
// such as -2 before 0 or 5 before 7, and the comparisons in the tests depend on that.
std::vector<std::pair<std::string, std::string>> report(OperationsManager& manager) {
  AgentConfigRequest request;
  manager.reportOperationStatuses(request);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& p : request.appagentoperationstatus()) pairs.emplace_back(p.name(), p.value());
  return pairs;
}

// Looks at one level only, in whatever order the file system gives, so callers use the size or
// emptiness and not the sequence.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir), end; it != end; ++it) names.push_back(it->path().filename().string());
  return names;
}

// A log directory "zent" and a private temporary root per test.
class OperationsManagerTest : public ::testing::Test {
 protected:
  // dir_ is declared ahead of logDir_, so it already exists when its path is taken here. The body
  // registers the directory with the logger, which is where the manager gets its archive roots.
  OperationsManagerTest() : logDir_(dir_.file("zent")) {
    fs::create_directories(logDir_);
    fs::create_directories(tempRoot_.path());
    logger_.addLogDirectory(logDir_);
  }
  // Built on first use, so a test can fill the log directory first or work with a manager of its
  // own. After manager_.reset() another call would make a fresh one that knows no operations.
  OperationsManager& manager() {
    if (!manager_) manager_.reset(new OperationsManager(logger_, tempRoot_.path()));
    return *manager_;
  }

  TempDir dir_;
  TempDir tempRoot_;
  std::string logDir_;
  CapturingLogger logger_;
  // Declared last and so destroyed first, while the logger and the temporary directories its build
  // thread works with still exist.
  std::unique_ptr<OperationsManager> manager_;
};

TEST_F(OperationsManagerTest, ArchivesTheLogDirectoryUnderItsOwnNameInAPrivateDirectory) {
  writeFile(logDir_ + "/a.log", "alpha");
  fs::create_directories(logDir_ + "/sub");
  // The length is given because a plain literal would end at the null byte. All five bytes have to
  // come back from the archive.
  writeFile(logDir_ + "/sub/b.log", std::string("b\0eta", 5));

  ASSERT_TRUE(manager().handleOperation(logOperation(3)));
  ASSERT_TRUE(manager().awaitArchive(kWait));
  EXPECT_EQ(manager().currentOperationId(), 3);
  const std::string archive = manager().logArchivePath();
  const fs::path archiveDir = fs::path(archive).parent_path();
  EXPECT_EQ(archiveDir.parent_path().string(), tempRoot_.path());
  struct stat info {};
  ASSERT_EQ(::stat(archiveDir.c_str(), &info), 0);
  // The mask keeps just the permission bits, and 0700 leaves access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string file = fs::path(archive).filename().string();
  // Pins the length, 4 + 19 + 4 = 27 characters, and then the prefix, but leaves the middle of the
  // name open.
  EXPECT_EQ(file.size(), std::string("tmp-xxxx-xxxx-xxxx-xxxx.zip").size()) << file;
  EXPECT_EQ(file.compare(0, 4, "tmp-"), 0);

  const std::map<std::string, std::string> want = {
      {"zent/", ""}, {"zent/a.log", "alpha"}, {"zent/sub/", ""}, {"zent/sub/b.log", std::string("b\0eta", 5)}};
  EXPECT_EQ(readArchive(archive), want);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Handling log file upload operation 3"));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Added log upload request 3"));
  EXPECT_TRUE(listDir(logDir_).size() == 2u) << "nothing written into the log directory";

  // The private directory has to go along with the zip, since listDir would count it.
  manager_.reset();
  EXPECT_TRUE(listDir(tempRoot_.path()).empty()) << "the destructor removes the waiting archive";
}

TEST_F(OperationsManagerTest, LeavesOutTemporaryArchivesByNameOnly) {
  // A file is left out if its name starts with tmp- and ends in lower-case .zip, as the first two
  // do. tmp-1a2b.ZIP, tmp.zip and tmp- each miss one part of that pattern.
  for (const char* name : {"tmp-1a2b.zip", "tmp-.zip", "tmp-1a2b.ZIP", "tmp.zip", "tmp-"}) writeFile(logDir_ + "/" + name, name);
  // The pattern applies to files: a directory with such a name goes in together with its contents.
  fs::create_directories(logDir_ + "/tmp-dir.zip");
  writeFile(logDir_ + "/tmp-dir.zip/inner.log", "x");

  ASSERT_TRUE(manager().handleOperation(logOperation(1)));
  ASSERT_TRUE(manager().awaitArchive(kWait));
  std::vector<std::string> names;
  // The map yields names in byte order. zent/tmp.zip therefore comes last, because a dot sorts
  // after a hyphen.
  for (const auto& e : readArchive(manager().logArchivePath())) names.push_back(e.first);
  EXPECT_EQ(names, (std::vector<std::string>{"zent/", "zent/tmp-", "zent/tmp-1a2b.ZIP", "zent/tmp-dir.zip/",
                                             "zent/tmp-dir.zip/inner.log", "zent/tmp.zip"}));
}

TEST_F(OperationsManagerTest, FollowsNoLinkBelowTheRootsAndTakesOnlyFilesAndDirectories) {
  TempDir outside;
  writeFile(outside.file("secret"), "secret");
  writeFile(logDir_ + "/a.log", "a");
  fs::create_symlink(outside.file("secret"), logDir_ + "/link-to-file");
  fs::create_directory_symlink(outside.path(), logDir_ + "/link-to-dir");
  // Points back at the directory that holds it, so a walk that followed it would go round in
  // circles.
  fs::create_directory_symlink(logDir_, logDir_ + "/cycle");
  // Opening a FIFO for reading normally blocks until a writer turns up, and none does here.
  ASSERT_EQ(::mkfifo((logDir_ + "/fifo").c_str(), 0600), 0);
  // The root itself may be a link.
  fs::create_directory_symlink(logDir_, dir_.file("linked-root"));
  CapturingLogger logger;
  logger.addLogDirectory(dir_.file("linked-root"));
  // This local hides the fixture's accessor of the same name, since the test needs a logger with
  // another root.
  OperationsManager manager(logger, tempRoot_.path());

  ASSERT_TRUE(manager.handleOperation(logOperation(1)));
  ASSERT_TRUE(manager.awaitArchive(kWait));
  // The top entry carries the link's own name, linked-root, and not zent, the directory it leads
  // to.
  const std::map<std::string, std::string> want = {{"linked-root/", ""}, {"linked-root/a.log", "a"}};
  EXPECT_EQ(readArchive(manager.logArchivePath()), want);

  // A root that is a FIFO is left out instead of blocking the archive.
  CapturingLogger fifoLogger;
  fifoLogger.addLogDirectory(logDir_ + "/fifo");
  fifoLogger.addLogDirectory(dir_.file("linked-root"));
  OperationsManager fifoManager(fifoLogger, tempRoot_.path());
  ASSERT_TRUE(fifoManager.handleOperation(logOperation(2)));
  ASSERT_TRUE(fifoManager.awaitArchive(kWait));
  EXPECT_EQ(readArchive(fifoManager.logArchivePath()), want);
}

TEST_F(OperationsManagerTest, BoundsTheDepthWithOneWarning) {
  std::string deep = logDir_;
  // Three levels past the limit, so that deepest.log lies below the cut and must be missing from
  // the archive.
  for (int i = 0; i < OperationsManager::kMaxArchiveDepth + 3; ++i) deep += "/d";
  fs::create_directories(deep);
  writeFile(deep + "/deepest.log", "x");
  // A second branch beside the first. The single warning expected below has to cover the whole
  // tree.
  fs::create_directories(logDir_ + "/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e");

  ASSERT_TRUE(manager().handleOperation(logOperation(1)));
  ASSERT_TRUE(manager().awaitArchive(kWait));
  const auto entries = readArchive(manager().logArchivePath());
  std::size_t deepest = 0;
  for (const auto& e : entries) {
    std::size_t slashes = 0;
    for (char c : e.first) slashes += c == '/';
    deepest = std::max(deepest, slashes);
    EXPECT_EQ(e.first.find("deepest.log"), std::string::npos);
  }
  // An entry has one slash for the root and one for each level below it: zent/ has 1 and zent/d/
  // has 2. A limit of N levels thus allows N + 1 slashes.
  EXPECT_EQ(deepest, static_cast<std::size_t>(OperationsManager::kMaxArchiveDepth) + 1);
  std::size_t warnings = 0;
  for (const auto& l : logger_.lines())
    if (l.level == LogLevel::WARN && l.text.find("leaves out") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1u);
}

// The same size and seed give the same bytes on each run, because the C++ standard fixes the
// output of std::mt19937.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST_F(OperationsManagerTest, KeepsTheNewestFilesWithinTheBudgetAndNamesWhatIsLeftOut) {
  // Content that does not compress, so the archive is as large as its input.
  const std::time_t now = std::time(nullptr);
  struct File {
    const char* name;
    std::size_t size;
    int ageSeconds;
  };
  // A smaller age means a newer file. new.log and mid.log take 80000 bytes, and old.log no longer
  // fits. tiny.log is the oldest and still goes in, because its 10 bytes fit after old.log has
  // been passed over.
  const File files[] = {{"new.log", 40000, 10}, {"mid.log", 40000, 20}, {"old.log", 40000, 30}, {"tiny.log", 10, 40}};
  unsigned seed = 1;
  for (const File& f : files) {
    writeFile(logDir_ + "/" + f.name, randomBytes(f.size, seed++));
    // Set by hand, since files written in quick succession could share a time and the choice of
    // files goes by it.
    fs::last_write_time(logDir_ + "/" + f.name, now - f.ageSeconds);
  }
  // Room for two of the large files besides what every archive sets aside.
  const std::uint64_t budget = 170000;
  OperationsManager manager(logger_, tempRoot_.path(), budget);
  ASSERT_TRUE(manager.handleOperation(logOperation(1)));
  ASSERT_TRUE(manager.awaitArchive(kWait));

  const auto entries = readArchive(manager.logArchivePath());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  // The note stands at the top level of the archive, beside zent/ and not inside it.
  EXPECT_EQ(names, (std::vector<std::string>{"left-out-files.txt", "zent/", "zent/mid.log", "zent/new.log",
                                             "zent/tiny.log"}));
  EXPECT_EQ(entries.at("left-out-files.txt"), "zent/old.log (40000 bytes)\n");
  // The budget bounds the finished zip file, with its headers and the note, and not just the sum
  // of the log files.
  EXPECT_LE(fs::file_size(manager.logArchivePath()), budget);
  EXPECT_TRUE(logger_.has("agent", LogLevel::WARN,
                          "Log file archive leaves out 1 files (40000 bytes) beyond its budget of 170000 bytes: "
                          "zent/old.log"));

  // A file that alone exceeds the budget is left out; the archive still
  // opens and tells why it is empty.
  OperationsManager small(logger_, tempRoot_.path(), 70000);
  ASSERT_TRUE(small.handleOperation(logOperation(2)));
  ASSERT_TRUE(small.awaitArchive(kWait));
  const auto few = readArchive(small.logArchivePath());
  EXPECT_EQ(few.count("zent/tiny.log"), 1u);
  EXPECT_EQ(few.count("zent/new.log"), 0u);
  EXPECT_NE(few.at("left-out-files.txt").find("zent/new.log (40000 bytes)"), std::string::npos);
  EXPECT_LE(fs::file_size(small.logArchivePath()), 70000u);
}

TEST_F(OperationsManagerTest, NamesInTheLeftOutNoteAreEscapedAsInTheWarning) {
  // Names that would otherwise add a line of their own to the note.
  const std::string hostile = logDir_ + "/old.log (1 bytes)\nzent/forged\x1b[2J\xff.log";
  fs::create_directories(fs::path(hostile).parent_path());
  writeFile(hostile, randomBytes(40000, 1));
  fs::last_write_time(hostile, std::time(nullptr) - 60);
  writeFile(logDir_ + "/new.log", "n");
  OperationsManager manager(logger_, tempRoot_.path(), 70000);
  ASSERT_TRUE(manager.handleOperation(logOperation(1)));
  ASSERT_TRUE(manager.awaitArchive(kWait));

  // Control bytes and bytes beyond ASCII turn into a backslash, an x and two upper-case hex
  // digits, so the line break 0x0A becomes \x0A as visible text. Spaces, parentheses and slashes
  // stay as they are, and the note keeps one line per file.
  const std::string escaped = "zent/old.log (1 bytes)\\x0Azent/forged\\x1B[2J\\xFF.log";
  const auto entries = readArchive(manager.logArchivePath());
  EXPECT_EQ(entries.at("left-out-files.txt"), escaped + " (40000 bytes)\n");
  EXPECT_EQ(entries.at("zent/new.log"), "n");
  EXPECT_TRUE(logger_.has("agent", LogLevel::WARN,
                          "Log file archive leaves out 1 files (40000 bytes) beyond its budget of 70000 bytes: " +
                              escaped));
}

TEST_F(OperationsManagerTest, AFileWhoseSizeChangesAfterTheWalkGoesInWithWhatIsThereUpToTheWalksSize) {
  const std::string original = randomBytes(1000, 7);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    std::string want;
  };
  // The size seen by the walk, 1000 bytes, acts as a cap. Cut to 10, the entry holds those 10
  // bytes; emptied, it holds none; grown to 1500, it holds the first 1000 and none of the appended
  // g bytes.
  const Case cases[] = {
      {"shrinks, as a log rotated by truncation", [](const std::string& f) { fs::resize_file(f, 10); },
       original.substr(0, 10)},
      {"is emptied", [](const std::string& f) { fs::resize_file(f, 0); }, ""},
      {"grows", [](const std::string& f) { std::ofstream(f, std::ios::app) << std::string(500, 'g'); }, original},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written afresh for each case, because the previous change left a.log at another size.
    writeFile(logDir_ + "/a.log", original);
    writeFile(logDir_ + "/b.log", "beta");
    // The callback changes a.log between the walk and the reading of its content. It holds c by
    // reference, which is sound because manager is destroyed at the end of the loop body, before c
    // goes out of scope.
    testing::WalkHookedOperationsManager manager(logger_, tempRoot_.path(), [&] { c.change(logDir_ + "/a.log"); });
    ASSERT_TRUE(manager.handleOperation(logOperation(1)));
    ASSERT_TRUE(manager.awaitArchive(kWait));
    const auto entries = readArchive(manager.logArchivePath());
    ASSERT_EQ(entries.count("zent/a.log"), 1u);
    EXPECT_EQ(entries.at("zent/a.log"), c.want);
    // The neighbouring entry has to stay intact when a.log delivers fewer bytes than the walk saw.
    EXPECT_EQ(entries.at("zent/b.log"), "beta");
    // A changed file does not fail the operation. A finished archive still counts as IN_PROGRESS,
    // and completeLogUploadRequest is what moves it to SUCCESSFUL.
    EXPECT_EQ(report(manager), (std::vector<std::pair<std::string, std::string>>{{"1", "IN_PROGRESS"}}));
  }
}

TEST_F(OperationsManagerTest, DestroyedWhileBuildingLeavesNothingBehind) {
  // Eight files of 1 MiB that hardly compress, so the build is probably still running at the
  // reset. If it has already finished, the archive must vanish all the same.
  for (int i = 0; i < 8; ++i) writeFile(logDir_ + "/part" + std::to_string(i) + ".log", randomBytes(1 << 20, i));
  ASSERT_TRUE(manager().handleOperation(logOperation(1)));
  manager_.reset();  // cancels the build and waits for its thread
  EXPECT_TRUE(listDir(tempRoot_.path()).empty());
}

TEST_F(OperationsManagerTest, MissingRootOrNoDirectoriesFailTheOperationAndLeaveNothing) {
  {
    CapturingLogger logger;
    logger.addLogDirectory(dir_.file("missing"));
    OperationsManager manager(logger, tempRoot_.path());
    // The build runs on its own thread; its failure is taken in later.
    EXPECT_TRUE(manager.handleOperation(logOperation(4)));
    EXPECT_FALSE(manager.awaitArchive(kWait));
    // -1 means that no operation is current, so a failed build also gives up its place.
    EXPECT_EQ(manager.currentOperationId(), -1);
    bool warned = false;
    for (const auto& l : logger.lines()) warned |= l.level == LogLevel::WARN && l.text.find("log file archive") != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_TRUE(listDir(tempRoot_.path()).empty());
    EXPECT_EQ(report(manager), (std::vector<std::pair<std::string, std::string>>{{"4", "FAILED"}}));
    EXPECT_TRUE(report(manager).empty());
  }
  {
    CapturingLogger logger;
    OperationsManager manager(logger, tempRoot_.path());
    // Without log directories the failure shows at once in the return value, unlike the missing
    // directory above, which is noticed during the build.
    EXPECT_FALSE(manager.handleOperation(logOperation(5)));
    EXPECT_TRUE(logger.has("agent", LogLevel::INFO, "Failed to upload log files: no log directories configured."));
    EXPECT_EQ(report(manager), (std::vector<std::pair<std::string, std::string>>{{"5", "FAILED"}}));
    EXPECT_TRUE(listDir(tempRoot_.path()).empty());
  }
  {
    CapturingLogger logger;
    logger.addLogDirectory(logDir_);
    // The private archive directory cannot be made below a root that does not exist, so this too
    // fails at once.
    OperationsManager manager(logger, dir_.file("no-such-temp-root"));
    EXPECT_FALSE(manager.handleOperation(logOperation(6)));
    EXPECT_EQ(report(manager), (std::vector<std::pair<std::string, std::string>>{{"6", "FAILED"}}));
  }
}

TEST_F(OperationsManagerTest, ALaterOperationCancelsTheWaitingOne) {
  writeFile(logDir_ + "/a.log", "a");
  AppAgentOperationInfo info;
  *info.add_newoperations() = logOperation(7);
  *info.add_newoperations() = logOperation(5);
  // 7 is listed before 5, so it is the position in the list that makes 5 the later operation, not
  // the size of its id.
  manager().handleOperationInfo(info);
  ASSERT_TRUE(manager().awaitArchive(kWait));

  EXPECT_EQ(manager().currentOperationId(), 5);
  EXPECT_EQ(listDir(tempRoot_.path()).size(), 1u) << "the cancelled archive is gone";
  EXPECT_TRUE(fs::exists(manager().logArchivePath()));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Cancelled log upload request 7"));
  EXPECT_EQ(report(manager()),
            (std::vector<std::pair<std::string, std::string>>{{"5", "IN_PROGRESS"}, {"7", "CANCELLED"}}));
  // Being reported took 7 out of operations(), while 5 stays for the next request.
  ASSERT_EQ(manager().operations().size(), 1u);
  EXPECT_EQ(manager().operations().begin()->first, 5);
  EXPECT_EQ(report(manager()), (std::vector<std::pair<std::string, std::string>>{{"5", "IN_PROGRESS"}}));
}

TEST_F(OperationsManagerTest, ARepeatedOperationBuildsNoSecondArchive) {
  writeFile(logDir_ + "/a.log", "a");
  ASSERT_TRUE(manager().handleOperation(logOperation(9)));
  ASSERT_TRUE(manager().handleOperation(logOperation(9))) << "while its archive is being built";
  ASSERT_TRUE(manager().awaitArchive(kWait));
  const std::string first = manager().logArchivePath();
  ASSERT_TRUE(manager().handleOperation(logOperation(9))) << "while its archive waits";
  EXPECT_EQ(manager().logArchivePath(), first);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(listDir(tempRoot_.path()).size(), 1u);
  EXPECT_EQ(manager().currentOperationId(), 9);
  // Three requests with id 9 leave one such line, so the repeats return true without being added
  // again.
  EXPECT_EQ(logger_.count("Added log upload request 9"), 1u);
  EXPECT_EQ(report(manager()), (std::vector<std::pair<std::string, std::string>>{{"9", "IN_PROGRESS"}}));
}

TEST_F(OperationsManagerTest, IgnoresOtherOperationsAndKeysByTheLow32Bits) {
  // A single property is enough for the manager to pass over an operation that otherwise matches.
  AppAgentOperation withProperty = logOperation(1);
  auto* p = withProperty.add_properties();
  p->set_name("a");
  p->set_value("b");
  AppAgentOperation otherName = logOperation(2);
  // The name is compared with regard to letter case, so this spelling is not a log request.
  otherName.set_operationname("operation_app_agent_logs");
  EXPECT_FALSE(manager().handleOperation(withProperty));
  EXPECT_FALSE(manager().handleOperation(otherName));
  EXPECT_TRUE(manager().operations().empty());
  EXPECT_TRUE(logger_.lines().empty());

  EXPECT_TRUE(manager().handleOperation(logOperation(0, false)));
  EXPECT_EQ(manager().currentOperationId(), 0);
  // The value is 5 * 4294967296 + 4294967294 = 25769803774. The current id and the log line keep
  // it whole, while its status is stored under the low half, -2.
  const std::int64_t big = (std::int64_t{5} << 32) | 0xFFFFFFFELL;  // low half reads as -2
  EXPECT_TRUE(manager().handleOperation(logOperation(big)));
  EXPECT_EQ(manager().currentOperationId(), big);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Handling log file upload operation " + std::to_string(big)));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Cancelled log upload request 0"));
  // -2 was never handed in, yet it finds the entry of big, and the report below shows that entry
  // as FAILED under the short id.
  manager().failLogUploadRequest(-2);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Failed log upload request -2"));
  EXPECT_EQ(report(manager()),
            (std::vector<std::pair<std::string, std::string>>{{"-2", "FAILED"}, {"0", "CANCELLED"}}));
}

TEST_F(OperationsManagerTest, StatusUpdatesForUnknownIdsDoNothingAndLoggingFailuresChangeNothing) {
  manager().completeLogUploadRequest(1);
  manager().failLogUploadRequest(1);
  manager().cancelLogUploadRequest(1);
  EXPECT_TRUE(manager().operations().empty());
  EXPECT_TRUE(logger_.lines().empty());

  // From here on the logger throws when the manager logs. The operation must still be accepted,
  // completed and reported as if logging had worked.
  logger_.throwOnLog("broken sink", false);
  EXPECT_TRUE(manager().handleOperation(logOperation(2)));
  manager().completeLogUploadRequest(2);
  EXPECT_EQ(report(manager()), (std::vector<std::pair<std::string, std::string>>{{"2", "SUCCESSFUL"}}));
  EXPECT_FALSE(logger_.errors().empty());
}

TEST(OperationStatusTest, NamesEveryStatus) {
  // Listed by enum value, so position and status must agree. A new status needs its name added at
  // the matching place, because the loop indexes this list up to kNumOperationStatuses.
  const std::vector<std::string> names = {"PENDING", "IN_PROGRESS", "MARKED_AS_CANCELLED", "CANCELLED",
                                          "SUCCESSFUL", "FAILED", "TIMEDOUT", "MARKED_AS_TIMEDOUT"};
  for (int i = 0; i < kNumOperationStatuses; ++i)
    EXPECT_EQ(operationStatusName(static_cast<OperationStatus>(i)), names[static_cast<std::size_t>(i)]);
}

}  // namespace
}  // namespace agent
}  // namespace zent
