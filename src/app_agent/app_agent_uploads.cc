// The upload operations of the application agent: one per kind of traffic,
// each behind the same gates, each sending at most one request of its kind.

#include <exception>
#include <functional>
#include <memory>

#include "agent/constants.h"
#include "agent/http/request_slot.h"
#include "agent/log.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/http/agent_config_request.h"
#include "app_agent/http/analytics_data_request.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/http/file_upload_request.h"
#include "app_agent/http/mark_node_historical_request.h"
#include "app_agent/http/objects_registration_request.h"
#include "app_agent/http/snapshot_data_request.h"
#include "app_agent/http/top_summary_stats_request.h"
#include "app_agent/operations_manager.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/top_summary_stats_collector.h"

namespace zent {
namespace agent {

namespace {

// The log lines of one upload kind, one per gate.
struct UploadTexts {
  const char* name;  // the request kind, for the ERROR line
  // This text and the four after it are handed to the log as the format itself, without arguments,
  // so a percent sign in one of them would be taken for a placeholder.
  const char* backingOff;
  const char* noInitialConfig;
  const char* pending;
  const char* nothingToSend;
  const char* scheduling;
};

// The values are matched to the members by position. As the members share one type, two swapped
// texts would still compile and the wrong gate would be logged.
const UploadTexts kObjectRegistration = {
    "Object registration",
    "Connection back off limitation in effect for object registration",
    "Attempting to register objects without an initial config update",
    "Skipping object registration request as a previous request is still pending",
    "Skipping object registration request as no new objects were defined",
    "Scheduling new object registration request"};
const UploadTexts kSnapshotData = {
    "Snapshot data",
    "Connection back off limitation in effect for snapshot data",
    "Attempting to send snapshots without an initial config update",
    "Skipping snapshot data request as a previous request is still pending",
    "Skipping snapshot data request as no new snapshots were created",
    "Scheduling new snapshot data request"};
const UploadTexts kAnalyticsData = {
    "Analytics data",
    "Connection back off limitation in effect for analytics data",
    "Attempting to send analytics data without an initial config update",
    "Skipping analytics data request as a previous request is still pending",
    "Skipping analytics data request as no new data is available",
    "Scheduling new analytics data request"};
const UploadTexts kTopSummaryStats = {
    "Top summary stats",
    "Connection back off limitation in effect for top summary stats",
    "Attempting to send top summary stats without an initial config update",
    "Skipping top summary stats request as a previous request is still pending",
    "Skipping top summary stats request as no new data is available",
    "Scheduling new top summary stats request"};
const UploadTexts kLogUpload = {
    "File upload",
    "Connection back off limitation in effect for log file upload",
    "Attempting to upload log files without an initial config update",
    "Skipping log upload request as a previous request is still pending",
    "Skipping uploading agent logs since there are not any to upload",
    "Scheduling new log upload request"};

// A null error stands for something thrown that is not a std::exception. Being noexcept, it can be
// called from the catch blocks without letting a second exception out to the host.
void reportUploadException(Logger& logger, const char* kind, const std::exception* error) noexcept {
  ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Failed to send %1% request: %2%", kind,
           error != nullptr ? error->what() : "unknown exception");
}

}  // namespace

// The shared sequence of the five uploads. `slotOf` picks the kind's slot,
// `beforeTest` runs once gates 1 to 3 have passed, `hasData` is the
// nothing-to-send test and `send` builds and sends the request.
template <typename SlotOf, typename BeforeTest, typename HasData, typename Send>
static void runUpload(AppAgent& agent, const UploadTexts& texts, SlotOf slotOf, BeforeTest beforeTest,
                      HasData hasData, Send send) {
  // Fetched outside the try block because the handlers need it too.
  Logger& logger = agent.logger();
  try {
    // The back-off gate comes first, so during a back-off neither the state nor the slot is looked
    // at.
    if (agent.isBackingOff()) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, texts.backingOff);
      return;
    }
    // This share keeps the state alive, and with it the session that owns the slot, until send has
    // returned, even if the agent moves to a new state meanwhile.
    const std::shared_ptr<AppAgentState> state = agent.appAgentState();
    if (!state->initialConfigUpdateReceived()) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, texts.noInitialConfig);
      return;
    }
    http::RequestSlot& slot = slotOf(state->appControllerSession());
    // Stands before the preparation and the data test: while a request is pending nothing is
    // rotated or taken, and the data waits for a later call.
    if (slot.busy()) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, texts.pending);
      return;
    }
    // Runs ahead of the data test so that the test sees what the step has changed.
    beforeTest(*state);
    if (!hasData(*state)) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::DEBUG, texts.nothingToSend);
      return;
    }
    ZENT_LOG(logger, kChannelAgent, LogLevel::DEBUG, texts.scheduling);
    // send may still decide against a request, as the log upload does when its archive cannot be
    // read.
    send(slot, state);
  } catch (const std::exception& e) {
    reportUploadException(logger, texts.name, &e);
  } catch (...) {
    reportUploadException(logger, texts.name, nullptr);
  }
}

namespace {
// Stands in for the preparation step in the kinds that have none.
void nothingBefore(AppAgentState&) {}
}  // namespace

// Stays outside runUpload for two reasons. It has no gate on the initial configuration, since this
// is the request that fetches it and such a gate would block the first one. A busy slot is also
// not a reason to skip: the pending request is cancelled instead.
void AppAgent::updateConfig() {
  try {
    // Asking counts the skipped poll.
    if (shouldSkipConfigRequest()) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Connection back off limitation in effect for config request");
      return;
    }
    // Taken after the back-off test and held to the end, since slot is a reference into this
    // state's session.
    const std::shared_ptr<AppAgentState> state = appAgentState();
    http::RequestSlot& slot = state->appControllerSession().configSlot;
    if (!slot.busy()) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Scheduling new config update request");
      // The agent itself goes along with the state, unlike in the data uploads below, whose
      // requests get the state and in some cases the delegate.
      slot.send<http::AgentConfigRequest>(httpDelegate(), *this, state);
      return;
    }
    // The abort re-sends; on the host road it does so inside cancel.
    slot.cancel();
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Previous pending config request has been aborted");
  } catch (const std::exception& e) {
    reportUploadException(logger(), "Agent config", &e);
  } catch (...) {
    reportUploadException(logger(), "Agent config", nullptr);
  }
}

// Sends what was defined since the last registration. With nothing to register, the call ends at
// the data test and the slot is left as it was.
void AppAgent::registerObjects() {
  runUpload(
      *this, kObjectRegistration, [](http::AppAgentControllerSession& s) -> http::RequestSlot& {
        // The explicit return type in these lambdas matters: without it the deduced type would
        // drop the reference and ask for a copy of the slot, not the session's own.
        return s.objectRegistrationSlot;
      },
      nothingBefore, [](AppAgentState& state) { return state.hasObjectsToRegister(); },
      [this](http::RequestSlot& slot, const std::shared_ptr<AppAgentState>& state) {
        slot.send<http::ObjectsRegistrationRequest>(httpDelegate(), delegate(), state);
      });
}

// The one upload with a preparation step. Because of the gate order, a call made while a snapshot
// request is pending rotates nothing.
void AppAgent::processAndSendSnapshots() {
  runUpload(
      *this, kSnapshotData, [](http::AppAgentControllerSession& s) -> http::RequestSlot& { return s.snapshotDataSlot; },
      // Once per call that passed the first three gates, whether or not a
      // request follows.
      [](AppAgentState& state) { state.snapshotManager().rotateIncompleteSnapshots(); },
      [](AppAgentState& state) {
        const SnapshotManager& manager = state.snapshotManager();
        // Either kind is enough for a request: no queued snapshots and one process snapshot still
        // sends.
        return manager.queuedSnapshotCount() > 0 || manager.processSnapshotCount() > 0;
      },
      [this](http::RequestSlot& slot, const std::shared_ptr<AppAgentState>& state) {
        slot.send<http::SnapshotDataRequest>(httpDelegate(), delegate(), state);
      });
}

// The count of pending events decides, the same count that queuedAnalyticsEvents reports and the
// shutdown path tests.
void AppAgent::sendAnalyticsData() {
  runUpload(
      *this, kAnalyticsData, [](http::AppAgentControllerSession& s) -> http::RequestSlot& {
        return s.analyticsDataSlot;
      },
      nothingBefore, [](AppAgentState& state) { return state.analyticsCollector().pendingEvents() > 0; },
      [this](http::RequestSlot& slot, const std::shared_ptr<AppAgentState>& state) {
        slot.send<http::AnalyticsDataRequest>(httpDelegate(), state);
      });
}

// Follows the shared sequence without a preparation step; a collector with no entries ends it at
// the data test.
void AppAgent::processAndSendTopSummaryStats() {
  runUpload(
      *this, kTopSummaryStats, [](http::AppAgentControllerSession& s) -> http::RequestSlot& {
        return s.topSummaryStatsSlot;
      },
      nothingBefore, [](AppAgentState& state) { return state.topSummaryStatsCollector().entryCount() > 0; },
      [this](http::RequestSlot& slot, const std::shared_ptr<AppAgentState>& state) {
        slot.send<http::TopSummaryStatsRequest>(httpDelegate(), delegate(), state);
      });
}

// Differs from the other uploads in its send step: the request is built first and checked, and an
// operation whose request did not go out is closed here.
void AppAgent::uploadLogfiles() {
  runUpload(
      *this, kLogUpload, [](http::AppAgentControllerSession& s) -> http::RequestSlot& { return s.fileUploadSlot; },
      // An archive still being built is not ready yet: a later call sends it.
      nothingBefore, [](AppAgentState& state) { return state.operationsManager().archiveReady(); },
      [this](http::RequestSlot& slot, const std::shared_ptr<AppAgentState>& state) {
        // Building the request takes the archive over; one that could not be
        // read has already failed its operation and is not sent.
        auto request = std::make_shared<http::FileUploadRequest>(state);
        // Returns before the slot is touched, so a request that was pending there before is not
        // disturbed.
        if (!request->prepared()) return;
        // Nothing sent and no outcome to come: the operation ends here
        // instead of staying in progress in every report.
        const auto endUnsent = [&] {
          state->operationsManager().failLogUploadRequest(request->operationId());
          // Releases the slot only if it holds this very request, so one put there by someone else
          // stays.
          slot.releaseIfHolds(request.get());
        };
        try {
          // The finished request is passed in, where the other kinds let the slot construct it,
          // because prepared() had to be asked first.
          slot.send(httpDelegate(), request);
        } catch (...) {
          // The operation is closed before the exception travels on; the handler in runUpload
          // knows nothing of operations and just logs.
          endUnsent();
          throw;  // logged by the upload's guard
        }
        // Catches a send that returned normally without getting under way: the slot still holds
        // this request but is not busy. If the slot no longer holds it, the operation is left
        // alone.
        if (slot.request() == request && !slot.busy()) endUnsent();
      });
}

// Uses the delegate it is given and not the agent's own, and has no back-off gate, so the request
// is tried even while the connection is backing off.
void AppAgent::markNodeHistorical(HTTPDelegate& delegate) {
  try {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    if (!state->initialConfigUpdateReceived()) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
               "Attempting to mark node historical without an initial config update");
      return;
    }
    // Applies to agents set to reuse nodes. For the others the call ends without a log line,
    // though the configuration warning above can still appear.
    if (!agentInfo().reuseNode) return;
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Scheduling new mark node historical request");
    // No busy test: an earlier request of this kind is replaced.
    state->appControllerSession().markNodeHistoricalSlot.send<http::MarkNodeHistoricalRequest>(delegate, state);
  } catch (const std::exception& e) {
    reportUploadException(logger(), "Mark node historical", &e);
  } catch (...) {
    reportUploadException(logger(), "Mark node historical", nullptr);
  }
}

std::size_t AppAgent::queuedAnalyticsEvents() const { return appAgentState()->analyticsCollector().pendingEvents(); }

// Sends the last events straight through the given delegate, past the slot, so a pending analytics
// request does not hold it up. Gates that fail are logged with the number of events affected.
void AppAgent::sendAnalyticsDataAtShutdown(HTTPDelegate& delegate) {
  try {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    // Read before the request is built, since the request takes the events and the count is needed
    // for the log lines.
    const std::size_t queued = state->analyticsCollector().pendingEvents();
    // Leaves before the gates, so no warning appears when there is nothing to lose.
    if (queued == 0) return;
    // Null means that the events may go. When both obstacles apply, the back-off is the one named:
    // the second is not tested then.
    const char* reason = nullptr;
    if (isBackingOff()) {
      reason = "the connection is backing off";
    } else if (!state->initialConfigUpdateReceived()) {
      reason = "the agent has no initial config update";
    }
    if (reason != nullptr) {
      // The events are not taken on this path; they stay in the collector.
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "%1% queued analytics events not sent at shutdown: %2%", queued,
               reason);
      return;
    }
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Sending %1% queued analytics events at shutdown", queued);
    // The request takes the events; the synchronous client logs its outcome.
    delegate.sendRequest(std::make_shared<http::AnalyticsDataRequest>(state));
  } catch (const std::exception& e) {
    // Failures are reported under the same kind name as the regular analytics upload.
    reportUploadException(logger(), kAnalyticsData.name, &e);
  } catch (...) {
    reportUploadException(logger(), kAnalyticsData.name, nullptr);
  }
}

}  // namespace agent
}  // namespace zent
