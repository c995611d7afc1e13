#pragma once

// Forward declarations of the generated controller messages the metric
// classes exchange, so that their headers stay free of generated code.

namespace zentrovalis {
namespace pb {
namespace Agent {
class Metric;
class MetricDataRequest;
class MetricRegistrationRequest;
class MetricRegistrationResponse;
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class RawMetricIdentifier;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {
namespace metrics {

using MetricRecord = ::zentrovalis::pb::Agent::Metric;
using MetricDataRequest = ::zentrovalis::pb::Agent::MetricDataRequest;
using MetricRegistrationRequest = ::zentrovalis::pb::Agent::MetricRegistrationRequest;
using MetricRegistrationResponse = ::zentrovalis::pb::Agent::MetricRegistrationResponse;
using RawMetricIdentifier = ::com::corvanthine::ee::dto::pb::RawMetricIdentifier;

}  // namespace metrics
}  // namespace agent
}  // namespace zent
