#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/logger.h"

namespace zent {
namespace agent {
namespace http {

// The outcome class of one exchange.
enum class ResponseStatus : std::int32_t {
  SUCCESS = 0,  // a response arrived and passed the transport's checks
  ERROR = 1,    // the transport failed or rejected the response
  ABORTED = 2,  // the request was cancelled through its pending request
};

// Where a request goes; the transport picks base address, credentials and
// Accept header by it.
enum class RequestDestination : std::int32_t { CONTROLLER = 0, ANALYTICS = 1 };

// One exchange with the controller or the analytics sink, as the transports
// see it. Requests are owned through shared pointers (by their request slot,
// and for the length of a delivery by the delivery); transports keep only
// weak references, so an outcome that arrives after its request was released
// is dropped instead of reaching a deleted object.
class Request : public std::enable_shared_from_this<Request> {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  virtual ~Request() = default;

  // The kind's display name for log lines ("Event data", "Metric data", ...).
  virtual const std::string& name() const = 0;
  virtual RequestDestination destination() const = 0;
  virtual const std::string& method() const = 0;
  // Path with its query, relative to the destination's base address.
  virtual const std::string& path() const = 0;
  virtual const std::string& contentType() const = 0;
  virtual std::uint64_t bodySize() const = 0;
  // Writes exactly bodySize() bytes.
  virtual void writeBody(char* buffer) const = 0;
  // The body as one text for a transport to read without copying it: the
  // share keeps it alive, unchanged, after the request is gone. Null (the
  // default) for a request that only writes its body.
  virtual std::shared_ptr<const std::string> sharedBody() const { return nullptr; }
  // The one completion of the exchange, on the host's JavaScript thread. It may
  // release the request from its slot; callers must not touch the request
  // afterwards. Never throws.
  virtual void handleResponse(ResponseStatus status, std::int32_t httpStatus, const char* data,
                              std::uint64_t length) = 0;

 protected:
  // A shared reference that keeps this request alive while its completion
  // runs, even when the completion releases or refills its slot. Empty when
  // the request is not owned through a shared pointer.
  std::shared_ptr<Request> keepAlive() { return weak_from_this().lock(); }
};

using RequestPtr = std::shared_ptr<Request>;

// A request with a fixed method and path, logging through its state's logger.
class BaseRequest : public Request, public Loggable {
 public:
  BaseRequest(std::string method, std::string path, Logger& logger)
      : Loggable(logger), method_(std::move(method)), path_(std::move(path)) {}

  const std::string& method() const override { return method_; }
  const std::string& path() const override { return path_; }

 private:
  const std::string method_;
  const std::string path_;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
