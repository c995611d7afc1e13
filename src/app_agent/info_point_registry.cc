/*
 * Keeps a map from info point id to metric container in step with the controller's configuration.
 * update compares the listed ids with those held, creating through getOrCreate and deleting
 * through remove, or clear when the list is empty. The containers are lent out by reference or raw
 * pointer, so a deletion ends the use of whatever was handed out before.
 */
#include "app_agent/info_point_registry.h"

#include <unordered_set>

#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"
#include "app_agent/metrics/diagnostic_metric.h"

namespace zent {
namespace agent {

namespace {

// The id of an info point: its configuration's persistent object, three
// parents up.
std::int64_t infoPointIdOf(const com::corvanthine::ee::dto::pb::InfoPointGathererConfig& config) {
  // An unset protobuf submessage reads as its default instance, so a configuration lacking a
  // parent yields the default id instead of failing.
  return config.parent().parent().parent().id();
}

}  // namespace

InfoPointRegistry::InfoPointRegistry(Logger& logger, metrics::MetricRegistry& metricRegistry)
    : Loggable(logger), metricRegistry_(metricRegistry) {}

InfoPointRegistry::~InfoPointRegistry() = default;

void InfoPointRegistry::update(const InfoPointGathererConfigList& configs) {
  if (configs.empty()) {
    if (!infoPoints_.empty()) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
               "Received empty info point gatherer configs. Clearing info points.");
      clear();
    }
    return;
  }

  // Starts as every id held and loses each one listed. Holding 1, 2, 3 and receiving 2, 4 creates
  // 4 and leaves 1 and 3 to delete. An id listed twice is harmless: the second pass finds it and
  // erases nothing.
  std::unordered_set<std::int64_t> absent;
  absent.reserve(infoPoints_.size());
  for (const auto& entry : infoPoints_) absent.insert(entry.first);

  for (const auto& config : configs) {
    const std::int64_t id = infoPointIdOf(config);
    getOrCreate(id);
    absent.erase(id);
  }

  if (!absent.empty()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Deleting %1% info points that were absent from latest config.", absent.size());
    // Iterates over the separate set, because remove erases from infoPoints_ and would invalidate
    // an iterator into it.
    for (const std::int64_t id : absent) remove(id);
  }
}

// The reference survives later insertions, even a rehash, since the map holds only a pointer to
// the container.
metrics::InfoPointMetrics& InfoPointRegistry::getOrCreate(std::int64_t infoPointId) {
  auto found = infoPoints_.find(infoPointId);
  if (found != infoPoints_.end()) return *found->second;
  auto inserted =
      infoPoints_.emplace(infoPointId, std::make_unique<metrics::InfoPointMetrics>(metricRegistry_, infoPointId));
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Created info point with id %1%", infoPointId);
  return *inserted.first->second;
}

void InfoPointRegistry::remove(std::int64_t infoPointId) {
  const auto found = infoPoints_.find(infoPointId);
  // Returning here keeps the end iterator from reaching erase, which would be undefined behaviour.
  if (!ZENT_CHECK(logger(), (infoPoints_.find(infoPointId) != infoPoints_.end()), "Unknown info point")) return;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Deleting info point with id %1%", infoPointId);
  infoPoints_.erase(found);
}

void InfoPointRegistry::clear() {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Clearing %1% info points", infoPoints_.size());
  infoPoints_.clear();
}

// The pointers stay owned by the registry and come in no particular order; entries already in the
// vector are kept.
void InfoPointRegistry::collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) const {
  for (const auto& entry : infoPoints_) containers.push_back(entry.second.get());
}

}  // namespace agent
}  // namespace zent
