#pragma once

// The info points the controller configures: one metric container per info
// point id, created when a configuration answer first lists the id and
// destroyed (its metrics unregistered) when an answer with an info point
// part leaves it out. Only the identity of an info point is used; nothing
// records into the containers. The agent state collects them with its other
// containers for the minute's metric upload.
//
// The registry owns the containers; the logger and the metric registry must
// outlive it. Configuration and collection run on the JavaScript thread; no
// locking.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "agent/logger.h"

namespace google {
namespace protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class InfoPointGathererConfig;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

namespace metrics {
class InfoPointMetrics;
class MetricContainer;
class MetricRegistry;
}  // namespace metrics

using InfoPointGathererConfigList =
    google::protobuf::RepeatedPtrField<com::corvanthine::ee::dto::pb::InfoPointGathererConfig>;

class InfoPointRegistry : public Loggable {
 public:
  InfoPointRegistry(Logger& logger, metrics::MetricRegistry& metricRegistry);
  InfoPointRegistry(const InfoPointRegistry&) = delete;
  InfoPointRegistry& operator=(const InfoPointRegistry&) = delete;
  ~InfoPointRegistry();

  // Makes the info points those of the answer: creates the listed ids that
  // are missing, keeps the others listed and deletes the rest. An empty list
  // deletes every info point.
  void update(const InfoPointGathererConfigList& configs);
  // The container of the id, created first when missing.
  metrics::InfoPointMetrics& getOrCreate(std::int64_t infoPointId);
  // Deletes the info point of an id that is present.
  void remove(std::int64_t infoPointId);
  void clear();
  // Appends every info point's container.
  void collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) const;

 private:
  metrics::MetricRegistry& metricRegistry_;
  std::unordered_map<std::int64_t, std::unique_ptr<metrics::InfoPointMetrics>> infoPoints_;
};

}  // namespace agent
}  // namespace zent
