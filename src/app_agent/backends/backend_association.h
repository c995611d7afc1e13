#pragma once

// What the backend registry needs of an exit call when it attaches a backend:
// the key the call presents, a place to attach the backend, the switch that
// turns the call's correlation off, and the address its log lines show.
// Exit calls implement it; the registry never owns the call.
//
// JavaScript thread only.

#include <memory>

namespace zent {
namespace agent {

class Backend;
class BackendKey;

class BackendAssociation {
 public:
  virtual ~BackendAssociation() = default;

  // Exit type, subtype, identifying properties, backend name and whether the
  // controller's backend rules decide identity and name.
  virtual const BackendKey& backendKey() const = 0;
  // Attaches the backend the registry found or created for the key.
  virtual void setBackend(std::shared_ptr<Backend> backend) = 0;
  // No correlation header goes out with the call.
  virtual void disableCorrelation() = 0;
  // The call's address, shown in log lines as hexadecimal digits.
  virtual const void* logAddress() const = 0;

 protected:
  BackendAssociation() = default;
  BackendAssociation(const BackendAssociation&) = default;
  BackendAssociation& operator=(const BackendAssociation&) = default;
};

}  // namespace agent
}  // namespace zent
