#pragma once

// Internals shared by the two native clients. Includes the HTTP library's
// headers, which are heavy: include it only from the clients' sources.

#include <cpprest/http_client.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/http/request.h"
#include "agent/logger.h"
#include "app_agent/http/native_pending_request.h"

namespace zent {
namespace agent {
namespace http {

// The largest response body the clients accept, whatever its framing (see
// CappedBodyBuffer for what the cap does not bound).
constexpr std::uint64_t kMaxResponseBodyBytes = 50ull * 1048576ull;

// Connection settings per destination, indexed by RequestDestination.
struct ClientSettings {
  std::array<web::http::client::http_client_config, 2> clientConfigs;
  std::array<web::uri, 2> baseUris;
  // The controller's basic credentials as an Authorization value. The
  // library's own credentials setting leaks a copy of the password on every
  // request on this platform, so the clients attach this value themselves,
  // after the request has been logged.
  std::string controllerAuthorization;
  // The same for the credentials of a plain HTTP proxy, which reads them from
  // the request itself. A tunnel to an HTTPS controller needs them on the
  // CONNECT request, which only the library writes: there they stay in the
  // proxy settings.
  std::string proxyAuthorization;
};

// Attaches the controller credentials to a message for the destination; the
// analytics sink gets none. Call only after the request log line.
void addCredentials(web::http::http_request& message, RequestDestination destination, const ClientSettings& settings);

inline std::size_t destinationIndex(RequestDestination destination) {
  return destination == RequestDestination::ANALYTICS ? 1 : 0;
}

// The HTTP message of a request: method, path (with query) relative to the
// base URI, Accept by destination, Content-Type, and a body of exactly
// bodySize bytes written once by writeBody. Throws what the library throws
// for a path or method it rejects.
web::http::http_request buildMessage(const Request& request);

// Header lines in the clients' log form: four blanks, name, ": ", value, line
// break, in the order the library keeps them.
std::string headerLines(const web::http::http_headers& headers);

// A write-only stream buffer for a response body that fails the transfer once
// the body would grow past `limit` bytes: the body it collects never exceeds
// the cap, whatever its transfer encoding, and a long body of ordinary framing
// (a declared length, or many chunks of ordinary size) is cut off there.
// What it does not bound: the HTTP library reads the whole header block, and
// each whole chunk of a chunked body, into a buffer of its own before this
// buffer sees a byte, with no limit of its own. One oversized header block or
// chunk from the peer is therefore held in memory, as far as the peer sends
// it, until the transfer fails or the request times out.
class CappedBodyBuffer;

struct CappedBody {
  std::shared_ptr<CappedBodyBuffer> buffer;
  concurrency::streams::ostream stream;
};
CappedBody makeCappedBody(std::uint64_t limit);
// Moves the bytes written so far out of the buffer.
std::string takeBody(CappedBodyBuffer& buffer);

// Makes sure the HTTP library's shared worker pool exists with its small,
// fixed number of threads. The pool lives inside the monitored process, so it
// is kept small; the first caller fixes its size.
void ensureWorkerPool();

// What a native pending request holds of the library: the cancellation source
// whose token the request was started with, and the task of its completion
// step (which ends with onResponse).
struct NativePendingRequest::Exchange {
  pplx::cancellation_token_source cancellationSource;
  pplx::task<void> completion;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
