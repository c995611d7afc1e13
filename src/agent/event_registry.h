#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/logger.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class AgentEventData;
class ProtocolBufferAgentEventData;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zentrovalis {
namespace pb {
namespace Agent {
enum EventType : int;
enum EventNotificationSeverity : int;
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

class AgentState;

using AgentEventData = com::corvanthine::ee::dto::pb::AgentEventData;
using ProtocolBufferAgentEventData = com::corvanthine::ee::dto::pb::ProtocolBufferAgentEventData;
using EventType = zentrovalis::pb::Agent::EventType;
using EventNotificationSeverity = zentrovalis::pb::Agent::EventNotificationSeverity;

// A new event record stamped with the current system time (milliseconds since
// the Unix epoch, without the controller skew), the value names of the
// severity and the type (empty for a number without a name) and the summary.
std::unique_ptr<AgentEventData> makeAgentEventData(EventNotificationSeverity severity, EventType type,
                                                   const std::string& summary);

// Appends the details to the event's eventDetails entries in ascending order of
// their names; each value travels as a serialised StringPB.
void setAgentEventDetails(AgentEventData& event, const std::map<std::string, std::string>& details);

// Agent events of one agent state: a window of at most 100 events collected
// between two uploads, and a queue of at most 500 events handed to the upload
// that survives failed uploads. Used on the JavaScript thread only; no lock.
class EventRegistry : public Loggable {
 public:
  static constexpr std::uint64_t kMaxEventsPerWindow = 100;
  static constexpr std::uint64_t kPendingEventsCapacity = 500;

  // The registry reads the state's initial-configuration flag and the
  // controller time skew of its session.
  EventRegistry(Logger& logger, const AgentState& state);
  EventRegistry(const EventRegistry&) = delete;
  EventRegistry& operator=(const EventRegistry&) = delete;
  virtual ~EventRegistry();

  // Stores a new event and returns it (still owned by the registry; the caller
  // may add details at once), or nullptr when the window is full.
  AgentEventData* addEvent(EventNotificationSeverity severity, EventType type, const std::string& summary);

  // Gives an event of the window a time that is already in controller time
  // (the state's skew-adjusted clock). The window's times are local and take
  // the skew when they move to the pending queue, so it is stored less the
  // skew in force now: the upload carries the skew once.
  void setControllerTimestamp(AgentEventData& event, std::int64_t skewAdjustedMillis) const;

  std::size_t currentEventCount() const { return window_.size(); }
  std::size_t pendingEventCount() const { return pending_.size(); }

  // Moves the window into the pending queue, shifting each moved event by the
  // controller time skew, and copies the whole queue, oldest first, into the
  // message. Does nothing before the initial configuration has arrived.
  void fillEventData(ProtocolBufferAgentEventData& message);

  // The controller accepted the last upload: forget the pending events.
  void clearReportedEvents();

  // Takes the events of the registry of the state a re-registration
  // replaces, which the controller has not accepted: its window (local
  // times) before this one's, and with `withPending` its pending queue
  // (already in controller time) before this one's. Beyond the bounds the
  // oldest pending and the newest window events are dropped, with a WARN.
  // `previous` is left empty.
  void takeEventsOf(EventRegistry& previous, bool withPending);

 private:
  std::vector<std::unique_ptr<AgentEventData>> window_;
  std::deque<std::unique_ptr<AgentEventData>> pending_;  // oldest first, at most kPendingEventsCapacity
  const AgentState* state_;
};

}  // namespace agent
}  // namespace zent
