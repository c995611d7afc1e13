/*
 * Checks how a log archive becomes a multipart POST and how the answer to that POST settles the
 * operation that asked for it. An operation goes to the manager, the test waits for the archive,
 * and sending through a slot constructs the request, which takes the archive away from the manager
 * and builds its body. The scripted delegate then holds the answer until the test completes it, so
 * the state between sending and completion can be examined. Completion sets the operation's final
 * status and empties the slot, provided the agent state still exists.
 */
#include "app_agent/http/file_upload_request.h"

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <zip.h>

#include "AppAgentConfigRequest.pb.h"
#include "Common.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "agent/http/request_slot.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/operations_manager.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "support/capturing_logger.h"
#include "support/recording_app_agent_delegate.h"
#include "support/scripted_http_delegate.h"
#include "support/temp_dir.h"

namespace zent {
namespace agent {
namespace http {
namespace {

namespace fs = boost::filesystem;
using testing::CapturingLogger;
using testing::ScriptedHttpDelegate;
using testing::TempDir;

// A real application agent state; the request's constructor with the parts
// given separately uses it only to learn whether its state still exists.
std::shared_ptr<AppAgentState> liveState(Logger& logger) {
  // The info and the delegate are function statics, so they outlast the states made here and a
  // state may refer to them after this call. The logger belongs to the caller.
  static AppAgentInfo info;
  static testing::RecordingAppAgentDelegate delegate;
  return std::make_shared<AppAgentState>(info, logger, delegate, false, std::make_shared<DeferredReleaseQueue>());
}

// The microseconds are added to a fixed whole second, so 12345 gives 16:05:09.012345 and 0 gives a
// time with no fraction at all.
std::chrono::system_clock::time_point utc(int micros) {
  // 2019-03-07T16:05:09 UTC
  return std::chrono::system_clock::time_point(std::chrono::seconds(1551974709)) +
         std::chrono::microseconds(micros);
}

// Opening truncates, so writing the same path again replaces the old content. The stream closes on
// return, which flushes the bytes before a request reads the file.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The buffer gets its full size first, because writeBody receives only a pointer and has no way to
// learn how much room there is.
std::string bodyOf(const Request& request) {
  std::string body(request.bodySize(), '\0');
  request.writeBody(&body[0]);
  return body;
}

// Content-Length counts the archive bytes alone, without the delimiters around them: a 15-byte
// archive gives 15. The line break before the closing delimiter belongs to the delimiter, not to
// the content.
std::string expectedBody(const std::string& fileName, const std::string& content) {
  const std::string b = "ZJrTlGrk9SZkZNsjGnGAxSIM-ixYV0gFeW";
  return "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"" + fileName + "\"; filename=\"" + fileName +
         "\"\r\nContent-Length: " + std::to_string(content.size()) +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
}

TEST(FileUploadRequestTest, BuildsTheMultipartLayoutByteForByte) {
  TempDir dir;
  CapturingLogger logger;
  AppAgentInfo info;
  info.tierName = "web";
  info.appName = "shop";
  // The explicit length keeps the two NUL bytes, at which a plain C string would end. The last
  // four bytes look like the start of a delimiter, so the layout check also shows that content is
  // copied unchanged.
  const std::string archive = std::string("PK\x03\x04\0\0bytes\r\n--", 15);
  writeFile(dir.file("a.zip"), archive);
  const auto state = liveState(logger);

  struct Case {
    std::int32_t id;
    int micros;
    std::string content;
    std::string tier;
    std::string wantName;
  };
  // The wanted names show two rules. A zero fraction is left out, while 12345 microseconds are
  // padded to six digits. Unsuitable characters in the tier name are replaced byte by byte: CR and
  // LF give two underscores, and the slash with the two-byte letter after it gives three, while
  // the dot and the hyphen stay.
  const Case cases[] = {
      {42, 0, archive, "web", "web_shop_2019-03-07T16:05:09_logs.zip"},
      {42, 12345, archive, "web", "web_shop_2019-03-07T16:05:09.012345_logs.zip"},
      {-7, 1, "", "web", "web_shop_2019-03-07T16:05:09.000001_logs.zip"},
      {0, 0, archive, "w\"e\r\nb/\xc3\xa9.x-y", "w_e__b___.x-y_shop_2019-03-07T16:05:09_logs.zip"},
  };
  for (const Case& c : cases) {
    writeFile(dir.file("a.zip"), c.content);
    info.tierName = c.tier;
    // Without a manager the constructor has no archive to take, so the request starts unprepared
    // and the test calls prepare itself. The clock is passed in to make the file name predictable.
    FileUploadRequest request(state, logger, {&info, nullptr, nullptr}, [&] { return utc(c.micros); });
    EXPECT_FALSE(request.prepared());
    EXPECT_EQ(request.bodySize(), 0u);
    request.prepare(c.id, dir.file("a.zip"));
    ASSERT_TRUE(request.prepared());
    EXPECT_EQ(request.path(),
              "/controller/FileUploadServlet?action=app_agent_operation&operation-id=" + std::to_string(c.id));
    EXPECT_EQ(request.operationId(), c.id);
    EXPECT_EQ(request.name(), "File upload");
    EXPECT_EQ(request.method(), "POST");
    EXPECT_EQ(request.destination(), RequestDestination::CONTROLLER);
    EXPECT_EQ(request.contentType(), "multipart/form-data; boundary=ZJrTlGrk9SZkZNsjGnGAxSIM-ixYV0gFeW");
    EXPECT_EQ(bodyOf(request), expectedBody(c.wantName, c.content)) << c.wantName;
  }
}

TEST(FileUploadRequestTest, AGoneStateOrAnUnreadableArchiveGivesNoBody) {
  CapturingLogger logger;
  AppAgentInfo info;
  TempDir dir;
  writeFile(dir.file("a.zip"), "zip");
  // A weak pointer that was never set locks to null just as an expired one does, so this stands
  // for a state that has gone.
  std::weak_ptr<AppAgentState> gone;
  {
    FileUploadRequest request(gone, logger, {&info, nullptr, nullptr});
    request.prepare(3, dir.file("a.zip"));
    EXPECT_FALSE(request.prepared());
    EXPECT_EQ(request.path(), "");
    EXPECT_TRUE(logger.has("protobuf", LogLevel::WARN, "Attempting to access invalid agent state"));
  }
  FileUploadRequest request(liveState(logger), logger, {&info, nullptr, nullptr});
  request.prepare(3, dir.file("missing.zip"));
  EXPECT_FALSE(request.prepared());
  EXPECT_EQ(request.bodySize(), 0u);
}

// An operations manager whose "archive" is never written, so the upload
// request finds nothing to read.
class UnwrittenArchiveManager : public OperationsManager {
 public:
  using OperationsManager::OperationsManager;
  // The build calls a virtual function, so it must end while this class's override is still in
  // place. By the time the base destructor runs, the derived part no longer exists.
  ~UnwrittenArchiveManager() override { stopBuild(); }
  // Reports success without writing a file, so the operation counts as ready and the failure
  // appears only when the request tries to read.
  bool createLogFileArchive(const std::string&, const std::set<std::string>&) override { return true; }
};

com::corvanthine::ee::dto::pb::AppAgentOperation logOperation(std::int64_t id) {
  com::corvanthine::ee::dto::pb::AppAgentOperation op;
  op.set_operationname("OPERATION_APP_AGENT_LOGS");
  op.mutable_parent()->set_id(id);
  return op;
}

// An unknown id gives "absent" instead of dereferencing the end iterator, so a failed comparison
// prints something readable.
std::string statusOf(OperationsManager& manager, std::int32_t id) {
  auto it = manager.operations().find(id);
  return it == manager.operations().end() ? "absent" : operationStatusName(it->second.status);
}

class FileUploadRoadTest : public ::testing::Test {
 protected:
  FileUploadRoadTest() : delegate_(logger_), manager_(logger_, tempRoot_.path()) {
    fs::create_directories(logs_.file("zent"));
    writeFile(logs_.file("zent") + "/a.log", "alpha");
    logger_.addLogDirectory(logs_.file("zent"));
    info_.tierName = "web";
    info_.appName = "shop";
    // From here on answers wait for an explicit complete call, which lets the tests look at the
    // upload while it is under way.
    delegate_.completeLater();
  }
  // The slot constructs the request, and the constructor takes the archive from the given manager.
  // The parts are plain pointers to fixture members, so only the weak state pointer tells the
  // request whether they may still be used.
  std::shared_ptr<FileUploadRequest> send(OperationsManager& manager) {
    return slot_.send<FileUploadRequest>(delegate_, std::weak_ptr<AppAgentState>(state_), logger_,
                                         FileUploadRequest::StateParts{&info_, &manager, &slot_});
  }

  // The declaration order matters: the delegate and the manager are constructed from the logger
  // and the temporary root, which must therefore come first. Destruction runs the other way, so
  // the directories go last.
  TempDir logs_;
  TempDir tempRoot_;
  CapturingLogger logger_;
  ScriptedHttpDelegate delegate_;
  OperationsManager manager_;
  AppAgentInfo info_;
  RequestSlot slot_;
  // Serves only as a sign of life. The manager and the slot under test are the fixture's own and
  // can still be inspected after this pointer is reset.
  std::shared_ptr<AppAgentState> state_ = liveState(logger_);
};

TEST_F(FileUploadRoadTest, TakesTheArchiveAndTheOutcomeSetsTheFinalStatus) {
  struct Case {
    ResponseStatus status;
    const char* want;
    const char* line;
  };
  const Case cases[] = {{ResponseStatus::SUCCESS, "SUCCESSFUL", "File upload response {200}"},
                        {ResponseStatus::ERROR, "FAILED", "File upload request error {http status 500}"},
                        {ResponseStatus::ABORTED, "FAILED", "File upload request error {http status 0}"}};
  // Each round uses a fresh id, 11 to 13, because repeating a finished operation would build no
  // archive.
  std::int32_t id = 10;
  for (const Case& c : cases) {
    ++id;
    ASSERT_TRUE(manager_.handleOperation(logOperation(id)));
    ASSERT_TRUE(manager_.awaitArchive(std::chrono::seconds(60)));
    const std::string archivePath = manager_.logArchivePath();
    // The bytes must be read before sending, since taking the archive deletes the file.
    const std::string archive = testing::readFile(archivePath);
    ASSERT_FALSE(archive.empty());

    const auto request = send(manager_);
    EXPECT_TRUE(request->prepared());
    EXPECT_EQ(manager_.currentOperationId(), -1);
    EXPECT_FALSE(fs::exists(archivePath));
    EXPECT_TRUE(fs::is_empty(tempRoot_.path())) << "nothing left behind";
    EXPECT_TRUE(slot_.busy());
    const auto& sent = delegate_.last();
    EXPECT_EQ(sent.path, "/controller/FileUploadServlet?action=app_agent_operation&operation-id=" + std::to_string(id));
    EXPECT_NE(sent.body.find(archive), std::string::npos);

    const std::int32_t http = c.status == ResponseStatus::ERROR ? 500 : c.status == ResponseStatus::ABORTED ? 0 : 200;
    // Requests are numbered from zero across the loop, so the latest one is the count less one.
    ASSERT_TRUE(delegate_.complete(delegate_.sentCount() - 1, c.status, http));
    EXPECT_EQ(statusOf(manager_, id), c.want);
    EXPECT_FALSE(slot_.busy());
    EXPECT_EQ(slot_.request(), nullptr);
    EXPECT_TRUE(logger_.contains(c.line)) << c.line;
  }
}

TEST_F(FileUploadRoadTest, OperationsArrivingDuringAnUploadBuildNothingUntilItEnds) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Reporting has a side effect: finished operations appear in one report and are gone from the
  // next, so the order of the calls to this lambda matters.
  const auto report = [this] {
    zentrovalis::pb::Agent::AgentConfigRequest request;
    manager_.reportOperationStatuses(request);
    Pairs pairs;
    for (const auto& p : request.appagentoperationstatus()) pairs.emplace_back(p.name(), p.value());
    return pairs;
  };
  ASSERT_TRUE(manager_.handleOperation(logOperation(31)));
  ASSERT_TRUE(manager_.awaitArchive(std::chrono::seconds(60)));
  send(manager_);
  ASSERT_TRUE(slot_.busy());

  // The same operation again, then two new ones: only the last one is kept,
  // and no archive is built while the upload is on its way.
  for (std::int64_t id : {31, 32, 33}) EXPECT_TRUE(manager_.handleOperation(logOperation(id)));
  EXPECT_TRUE(fs::is_empty(tempRoot_.path()));
  EXPECT_EQ(manager_.currentOperationId(), -1);
  EXPECT_FALSE(manager_.archiveReady());

  // Completing the upload of 31 lets the waiting operation go ahead. By then 33 has displaced 32,
  // which is reported as cancelled without ever having had an archive.
  ASSERT_TRUE(delegate_.complete(0, ResponseStatus::SUCCESS, 200));
  EXPECT_EQ(report(), (Pairs{{"31", "SUCCESSFUL"}, {"32", "CANCELLED"}, {"33", "IN_PROGRESS"}}));
  ASSERT_TRUE(manager_.awaitArchive(std::chrono::seconds(60)));
  EXPECT_EQ(manager_.currentOperationId(), 33);

  // A repeat of an operation already reported finished builds nothing.
  const std::string archive = manager_.logArchivePath();
  EXPECT_FALSE(manager_.handleOperation(logOperation(31)));
  EXPECT_EQ(report(), (Pairs{{"33", "IN_PROGRESS"}}));
  EXPECT_EQ(manager_.currentOperationId(), 33);
  EXPECT_EQ(manager_.logArchivePath(), archive);
  // One entry means that only the archive of 33 exists and the repeat of 31 started no second
  // build.
  EXPECT_EQ(std::distance(fs::directory_iterator(tempRoot_.path()), fs::directory_iterator()), 1);
}

TEST_F(FileUploadRoadTest, AnUnreadableArchiveFailsTheOperationAndIsNotPrepared) {
  UnwrittenArchiveManager manager(logger_, tempRoot_.path());
  ASSERT_TRUE(manager.handleOperation(logOperation(8)));
  ASSERT_TRUE(manager.awaitArchive(std::chrono::seconds(60)));
  // Constructed directly, not through the slot, because taking the archive and failing the
  // operation both happen in the constructor.
  FileUploadRequest request(state_, logger_, {&info_, &manager, &slot_});
  EXPECT_FALSE(request.prepared());
  EXPECT_EQ(statusOf(manager, 8), "FAILED");
  EXPECT_EQ(manager.currentOperationId(), -1);
  EXPECT_TRUE(fs::is_empty(tempRoot_.path()));
}

TEST_F(FileUploadRoadTest, ACompletionAfterTheStateWentLeavesEverythingAlone) {
  ASSERT_TRUE(manager_.handleOperation(logOperation(4)));
  ASSERT_TRUE(manager_.awaitArchive(std::chrono::seconds(60)));
  send(manager_);
  // Drops the fixture's strong reference while the upload is under way. The completion then finds
  // no state, so it leaves the operation in progress and the request in its slot.
  state_.reset();
  ASSERT_TRUE(delegate_.complete(0, ResponseStatus::SUCCESS, 200));
  EXPECT_EQ(statusOf(manager_, 4), "IN_PROGRESS");
  EXPECT_NE(slot_.request(), nullptr);
  EXPECT_TRUE(logger_.has("protobuf", LogLevel::WARN, "Attempting to access invalid agent state"));
}

TEST(FileUploadRequestStateTest, TakesTheStatesArchiveAndReleasesTheStatesSlot) {
  TempDir logs;
  fs::create_directories(logs.file("zent"));
  writeFile(logs.file("zent") + "/a.log", "alpha");
  CapturingLogger logger;
  logger.addLogDirectory(logs.file("zent"));
  AppAgentInfo info;
  info.tierName = "web";
  info.appName = "shop";
  testing::RecordingAppAgentDelegate delegate;
  const auto state =
      std::make_shared<AppAgentState>(info, logger, delegate, false, std::make_shared<DeferredReleaseQueue>());
  ScriptedHttpDelegate http(logger);
  http.completeLater();
  OperationsManager& manager = state->operationsManager();
  ASSERT_TRUE(manager.handleOperation(logOperation(21)));
  ASSERT_TRUE(manager.awaitArchive(std::chrono::seconds(60)));
  const std::string archivePath = manager.logArchivePath();

  RequestSlot& slot = state->appControllerSession().fileUploadSlot;
  // This constructor gets no separate parts: it finds the manager, the slot and the names through
  // the state itself. The clock has no fraction, so the file name has none either.
  const auto request = slot.send<FileUploadRequest>(http, state, [] { return utc(0); });
  ASSERT_TRUE(request->prepared());
  EXPECT_EQ(manager.currentOperationId(), -1);
  EXPECT_FALSE(fs::exists(archivePath));
  EXPECT_NE(http.last().body.find("filename=\"web_shop_2019-03-07T16:05:09_logs.zip\""), std::string::npos);

  ASSERT_TRUE(http.complete(0, ResponseStatus::SUCCESS, 200));
  EXPECT_EQ(statusOf(manager, 21), "SUCCESSFUL");
  EXPECT_FALSE(slot.busy());
  EXPECT_EQ(slot.request(), nullptr);
  EXPECT_TRUE(logger.contains("File upload response {200}"));
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
