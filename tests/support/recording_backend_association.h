#pragma once

#include <memory>
#include <string>
#include <utility>

#include "app_agent/backends/backend_association.h"
#include "app_agent/backends/identifying_properties.h"

namespace zent {
namespace testing {

// An exit call as the backend registry sees it: a key, and a record of what
// the registry did (the attached backend, whether correlation was disabled
// and in which order).
class RecordingBackendAssociation : public agent::BackendAssociation {
 public:
  explicit RecordingBackendAssociation(agent::BackendKey key) : key_(std::move(key)) {}

  const agent::BackendKey& backendKey() const override { return key_; }
  void setBackend(std::shared_ptr<agent::Backend> backend) override { backend_ = std::move(backend); }
  void disableCorrelation() override {
    correlationDisabled_ = true;
    disabledWithBackend_ = backend_ != nullptr;
  }
  const void* logAddress() const override { return this; }

  agent::BackendKey& key() { return key_; }
  const std::shared_ptr<agent::Backend>& backend() const { return backend_; }
  bool correlationDisabled() const { return correlationDisabled_; }
  // Correlation was disabled after a backend had been attached.
  bool disabledWithBackend() const { return disabledWithBackend_; }

 private:
  agent::BackendKey key_;
  std::shared_ptr<agent::Backend> backend_;
  bool correlationDisabled_ = false;
  bool disabledWithBackend_ = false;
};

}  // namespace testing
}  // namespace zent
