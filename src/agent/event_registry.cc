/*
 * Buffers application events and hands them over for reporting in two stages. New events collect
 * in a bounded window; a fill moves them into a bounded pending queue, shifts their timestamps by
 * the controller's time skew and copies the whole queue into the message. Pending events stay
 * until clearReportedEvents, so a fill that is not followed by it reports them again. When one
 * registry replaces another, takeEventsOf carries the old events over within the same two limits.
 */
#include "agent/event_registry.h"

#include <chrono>

#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "ProtocolBufferPayload.pb.h"
#include "ProtocolBufferPrimitives.pb.h"
#include "agent/agent_state.h"
#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "agent/protobuf_util.h"

namespace zent {
namespace agent {

namespace {

std::int64_t systemTimeMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<AgentEventData> makeAgentEventData(EventNotificationSeverity severity, EventType type,
                                                   const std::string& summary) {
  auto event = std::make_unique<AgentEventData>();
  event->set_timestamp(systemTimeMillis());
  event->set_notificationseverity(
      enumValueName(zentrovalis::pb::Agent::EventNotificationSeverity_descriptor(), static_cast<int>(severity)));
  event->set_type(enumValueName(zentrovalis::pb::Agent::EventType_descriptor(), static_cast<int>(type)));
  event->set_summary(summary);
  return event;
}

// Appends to the entries already there, so a second call with the same map repeats its keys. Each
// value is stored as a serialized StringPB, not as plain text.
void setAgentEventDetails(AgentEventData& event, const std::map<std::string, std::string>& details) {
  auto* entries = event.mutable_eventdetails();
  com::corvanthine::ee::rest::controller::proto::request::StringPB text;
  for (const auto& detail : details) {
    auto* entry = entries->add_entry();
    entry->set_key(detail.first);
    text.set_entry(detail.second);
    text.SerializeToString(entry->mutable_value());
  }
}

EventRegistry::EventRegistry(Logger& logger, const AgentState& state) : Loggable(logger), state_(&state) {
  window_.reserve(kMaxEventsPerWindow);
}

EventRegistry::~EventRegistry() = default;

// The registry keeps ownership. The pointer stays good while the window grows, since the window
// holds pointers, and ends when the event is dropped or cleared. Callers must expect nullptr from
// a full window.
AgentEventData* EventRegistry::addEvent(EventNotificationSeverity severity, EventType type,
                                        const std::string& summary) {
  if (window_.size() >= kMaxEventsPerWindow) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
             "Dropping event as the max number of events per time window has been reached (%1%)",
             kMaxEventsPerWindow);
    return nullptr;
  }
  window_.push_back(makeAgentEventData(severity, type, summary));
  AgentEventData* event = window_.back().get();
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Added event: %1%", renderMessageSingleLine(*event));
  return event;
}

// Takes the skew off because fillEventData adds it later: with a skew of 500, 10000 is stored as
// 9500 and reported as 10000, provided the skew is the same by then.
void EventRegistry::setControllerTimestamp(AgentEventData& event, std::int64_t skewAdjustedMillis) const {
  event.set_timestamp(skewAdjustedMillis - state_->controllerSession().timeSkew);
}

void EventRegistry::fillEventData(ProtocolBufferAgentEventData& message) {
  // Until then the events wait in the window and the message is left untouched.
  if (!state_->initialConfigUpdateReceived()) return;

  // Cannot wrap below zero, as pending_ is never left above its capacity. Computed before the loop
  // changes both sizes: with room for 3 and 5 window events, 2 are dropped.
  const std::uint64_t free = kPendingEventsCapacity - pending_.size();
  const std::uint64_t toDrop = window_.size() > free ? window_.size() - free : 0;
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Reporting %1% application events for the current time window",
           window_.size());

  const std::int64_t skew = state_->controllerSession().timeSkew;
  for (auto& event : window_) {
    // Done on the move to pending_, so an event reported twice is still shifted once.
    event->set_timestamp(event->timestamp() + skew);
    if (pending_.size() >= kPendingEventsCapacity) pending_.pop_front();
    pending_.push_back(std::move(event));
  }
  window_.clear();

  if (toDrop > 0) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
             "Pending events queue is full, dropping %1% oldest events to accommodate new ones", toDrop);
  }

  auto* list = message.mutable_agentedlist();
  list->Clear();
  list->Reserve(static_cast<int>(pending_.size()));
  for (const auto& event : pending_) *message.add_agentedlist() = *event;
}

void EventRegistry::clearReportedEvents() { pending_.clear(); }

void EventRegistry::takeEventsOf(EventRegistry& previous, bool withPending) {
  std::size_t dropped = 0;
  if (withPending) {
    // Own events go behind the previous ones, which keeps the oldest in front for the trimming
    // below.
    for (auto own = pending_.begin(); own != pending_.end(); ++own) previous.pending_.push_back(std::move(*own));
    pending_.swap(previous.pending_);
    while (pending_.size() > kPendingEventsCapacity) {
      pending_.pop_front();
      ++dropped;
    }
  }
  previous.pending_.clear();
  std::vector<std::unique_ptr<AgentEventData>> window;
  window.reserve(kMaxEventsPerWindow);
  // The previous window goes first, so on overflow this registry's own latest events are lost.
  for (auto* from : {&previous.window_, &window_}) {
    for (auto& event : *from) {
      if (window.size() < kMaxEventsPerWindow) {
        window.push_back(std::move(event));
      } else {
        ++dropped;
      }
    }
  }
  window_.swap(window);
  // Its pointers were moved from and are null; a later fill would dereference them.
  previous.window_.clear();
  if (dropped > 0) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
             "Dropping %1% events of the replaced agent state: the event queues are full", dropped);
  }
}

}  // namespace agent
}  // namespace zent
