/*
 * Sends requests through the C++ REST SDK without blocking the caller and reports the outcome to a
 * delegate. Construction turns the connection records into settings per destination; sendRequest
 * then builds a message, logs it, attaches credentials and starts a task chain. In that chain
 * responseStep judges status and length and collects the body from a size-capped buffer, and
 * completionStep settles the payload's final state and calls the delegate. These steps can run
 * after sendRequest has returned, so they share the payload and a small context through shared
 * pointers, while logger and delegate are raw pointers that must stay alive.
 */
#include "app_agent/http/http_client.h"

#include <cpprest/astreambuf.h>
#include <cpprest/interopstream.h>
#include <cpprest/rawptrstream.h>
#include <pplx/threadpool.h>

#include <boost/asio/ssl/context.hpp>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/log.h"
#include "app_agent/http/http_client_detail.h"
#include "app_agent/http/native_pending_request.h"

namespace zent {
namespace agent {
namespace http {

namespace {

// The library's worker pool: sends, body reads and completions of every
// native request share these threads.
constexpr std::size_t kWorkerThreads = 2;

const char* schemeOf(bool ssl) { return ssl ? "https" : "http"; }

// Joins the two with a colon and encodes the bytes as base64: user "a" and password "b" become
// "a:b" and then "Basic YTpi". A colon inside the user name would move the split the receiver
// sees.
std::string basicAuthorization(const std::string& user, const std::string& password) {
  const std::string pair = user + ":" + password;
  return "Basic " + utility::conversions::to_base64(std::vector<unsigned char>(pair.begin(), pair.end()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

void ensureWorkerPool() {
  static std::once_flag once;
  // The lambda swallows the exception of an already existing pool, so call_once counts the attempt
  // as done. If it escaped, the flag would stay unset and the next client would try again.
  std::call_once(once, [] {
    try {
      crossplat::threadpool::initialize_with_threads(kWorkerThreads);
    } catch (const std::exception&) {
      // Someone in the process made the pool first; it is used as it is.
    }
  });
}

web::http::http_request buildMessage(const Request& request) {
  web::http::http_request message(web::http::method(request.method()));
  message.set_request_uri(web::uri(request.path()));
  auto& headers = message.headers();
  headers.add(web::http::header_names::accept, request.destination() == RequestDestination::ANALYTICS
                                                   ? "application/json"
                                                   : "application/x-protobuf");
  headers.add(web::http::header_names::content_type, request.contentType());
  const std::uint64_t size = request.bodySize();
  // The buffer is allocated at its full size before writeBody runs, since writeBody gets a bare
  // pointer and no length. A request whose bodySize changes between the two calls would write out
  // of bounds or leave zero bytes at the end.
  std::vector<std::uint8_t> body(static_cast<std::size_t>(size));
  request.writeBody(reinterpret_cast<char*>(body.data()));
  // The vector is moved into the stream, so the message owns the bytes and needs nothing from the
  // request while sending. Passing the size lets the library declare a Content-Length.
  message.set_body(concurrency::streams::bytestream::open_istream(std::move(body)), size, request.contentType());
  return message;
}

void addCredentials(web::http::http_request& message, RequestDestination destination, const ClientSettings& settings) {
  if (destination != RequestDestination::CONTROLLER) return;
  message.headers().add(web::http::header_names::authorization, settings.controllerAuthorization);
  // Non-empty only when setUp found a plain HTTP controller behind a proxy with both user name and
  // password.
  if (!settings.proxyAuthorization.empty())
    message.headers().add(web::http::header_names::proxy_authorization, settings.proxyAuthorization);
}

std::string headerLines(const web::http::http_headers& headers) {
  std::string lines;
  for (const auto& header : headers) {
    lines += "    ";
    lines += header.first;
    lines += ": ";
    lines += header.second;
    lines += '\n';
  }
  return lines;
}

// Opened for output only, so the reading side is stubbed: reads answer end of file or zero bytes,
// and seeks answer end of file as an invalid position. Incoming bytes reach data_ through _putn,
// directly or by way of _putc, which makes that the one place where the cap has to be enforced.
class CappedBodyBuffer : public concurrency::streams::details::streambuf_state_manager<std::uint8_t> {
  using Base = concurrency::streams::details::streambuf_state_manager<std::uint8_t>;

 public:
  explicit CappedBodyBuffer(std::uint64_t limit) : Base(std::ios_base::out), limit_(limit) {}

  // Takes the same lock as the writers. The bytes are moved out, so call it once the transfer has
  // finished; a second call does not return the body again.
  std::string take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(data_);
  }

  bool can_seek() const override { return false; }
  bool has_size() const override { return false; }
  utility::size64_t size() const override { return 0; }
  size_t buffer_size(std::ios_base::openmode) const override { return 0; }
  void set_buffer_size(size_t, std::ios_base::openmode) override {}
  size_t in_avail() const override { return 0; }
  pos_type getpos(std::ios_base::openmode) const override { return static_cast<pos_type>(traits::eof()); }
  pos_type seekpos(pos_type, std::ios_base::openmode) override { return static_cast<pos_type>(traits::eof()); }
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
    return static_cast<pos_type>(traits::eof());
  }
  bool acquire(std::uint8_t*& ptr, size_t& count) override {
    ptr = nullptr;
    count = 0;
    return false;
  }
  void release(std::uint8_t*, size_t) override {}

 protected:
  pplx::task<int_type> _putc(std::uint8_t ch) override {
    // Passing the address of the local ch is fine because _putn copies the byte before it returns;
    // a _putn that deferred the copy would read a dead variable.
    return _putn(&ch, 1).then([ch](size_t) { return static_cast<int_type>(ch); });
  }
  pplx::task<size_t> _putn(const std::uint8_t* ptr, size_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A body of exactly the limit is accepted. With a limit of 10 and 8 bytes held, a write of 2
    // is stored, while a write of 3 would make 11 and is refused whole, with nothing appended. The
    // refusal is a failed task, not a throw, so it travels through the library's task chain and
    // reaches completionStep as an exception.
    if (data_.size() + count > limit_) {
      return pplx::task_from_exception<size_t>(web::http::http_exception(
          static_cast<int>(std::errc::file_too_large),
          formatLog("response body exceeds %1% bytes", static_cast<unsigned long long>(limit_))));
    }
    data_.append(reinterpret_cast<const char*>(ptr), count);
    return pplx::task_from_result(count);
  }
  pplx::task<int_type> _bumpc() override { return pplx::task_from_result<int_type>(traits::eof()); }
  int_type _sbumpc() override { return traits::eof(); }
  pplx::task<int_type> _getc() override { return pplx::task_from_result<int_type>(traits::eof()); }
  int_type _sgetc() override { return traits::eof(); }
  pplx::task<int_type> _nextc() override { return pplx::task_from_result<int_type>(traits::eof()); }
  pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }
  pplx::task<size_t> _getn(std::uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
  size_t _scopy(std::uint8_t*, size_t) override { return 0; }
  pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
  // A null block tells the library that direct access is not supported, so it has to write through
  // _putn. Handing out memory here would let bytes in past the cap.
  std::uint8_t* _alloc(size_t) override { return nullptr; }
  void _commit(size_t) override {}

 private:
  const std::uint64_t limit_;
  std::mutex mutex_;
  std::string data_;
};

CappedBody makeCappedBody(std::uint64_t limit) {
  // Two owners share this buffer: the stream the library writes to, and the typed pointer through
  // which the body is taken afterwards.
  auto buffer = std::make_shared<CappedBodyBuffer>(limit);
  concurrency::streams::streambuf<std::uint8_t> streambuf(
      std::static_pointer_cast<concurrency::streams::details::basic_streambuf<std::uint8_t>>(buffer));
  return {buffer, concurrency::streams::ostream(streambuf)};
}

// For sources that see only the forward declaration of CappedBodyBuffer and so cannot call take
// themselves.
std::string takeBody(CappedBodyBuffer& buffer) { return buffer.take(); }

// ---------------------------------------------------------------------------
// BaseHTTPClient

BaseHTTPClient::BaseHTTPClient(const ControllerInfo& controllerInfo, const AnalyticsInfo& analyticsInfo,
                               Logger& logger, std::chrono::milliseconds timeout)
    : Loggable(logger),
      settings_(std::make_unique<ClientSettings>()),
      controllerInfo_(controllerInfo),
      analyticsInfo_(analyticsInfo) {
  // Comes before any use of the library, which would otherwise create its pool with its own
  // default number of threads.
  ensureWorkerPool();
  setUp(timeout);
}

// Defined here, where ClientSettings is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
BaseHTTPClient::~BaseHTTPClient() = default;

// Fills the settings in steps and sets initialized_ only at the end of a path that succeeded. Each
// early exit on an invalid URI leaves it false, which makes sendRequest refuse all requests,
// including those for a destination whose own URI was fine.
void BaseHTTPClient::setUp(std::chrono::milliseconds timeout) {
  struct Destination {
    const std::string& host;
    std::int32_t port;
    bool ssl;
  };
  // The order must match destinationIndex: the controller at 0, the analytics sink at 1.
  const Destination destinations[2] = {{controllerInfo_.host, controllerInfo_.port, controllerInfo_.ssl},
                                       {analyticsInfo_.host, analyticsInfo_.port, analyticsInfo_.ssl}};

  // Extra trust anchors for TLS; certificate and host-name checks stay on.
  std::function<void(boost::asio::ssl::context&)> addTrust;
  if (!controllerInfo_.certificateFile.empty() || !controllerInfo_.certificateDir.empty()) {
    Logger* log = logger_;
    // The library runs this callback later, when it sets up a TLS connection, so the paths are
    // captured by value. The logger is captured as a pointer and must still exist then. A file or
    // directory that cannot be loaded only gives a warning; the connection goes on with the trust
    // anchors it has.
    addTrust = [file = controllerInfo_.certificateFile, dir = controllerInfo_.certificateDir,
                log](boost::asio::ssl::context& context) {
      boost::system::error_code ec;
      if (!file.empty()) {
        context.load_verify_file(file, ec);
        if (ec)
          ZENT_LOG(*log, kChannelHttpClient, LogLevel::WARN, "Could not load certificate file %1%: %2%", file,
                   ec.message());
      }
      if (!dir.empty()) {
        ec.clear();
        context.add_verify_path(dir, ec);
        if (ec)
          ZENT_LOG(*log, kChannelHttpClient, LogLevel::WARN, "Could not use certificate directory %1%: %2%", dir,
                   ec.message());
      }
    };
  }

  for (std::size_t i = 0; i < 2; ++i) {
    const std::string text = formatLog("%1%://%2%:%3%", schemeOf(destinations[i].ssl), destinations[i].host,
                                       destinations[i].port);
    try {
      settings_->baseUris[i] = web::uri(text);
    } catch (const std::exception& e) {
      ZENT_LOG(logger(), kChannelHttpClient, LogLevel::WARN, "uri %1% is invalid, exception %2%. http client disabled",
               text, e.what());
      return;
    }
    auto& config = settings_->clientConfigs[i];
    config.set_timeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
    config.set_validate_certificates(true);
    // The library follows redirects by default, carrying the account key to
    // whatever origin the answer names: a 3xx is an answer like any non-200.
    config.set_max_redirects(0);
    if (addTrust) config.set_ssl_context_callback(addTrust);
  }

  settings_->controllerAuthorization =
      basicAuthorization("corvanthine-agent@" + controllerInfo_.accountName, controllerInfo_.accountKey);

  if (!controllerInfo_.proxy) {
    ZENT_LOG(logger(), kChannelHttpClient, LogLevel::INFO, "Not using an HTTP proxy");
    initialized_ = true;
    return;
  }
  const ProxyInfo& proxyInfo = *controllerInfo_.proxy;
  // The proxy record has no scheme of its own, so the controller's TLS flag decides it.
  const std::string text =
      formatLog("%1%://%2%:%3%", schemeOf(controllerInfo_.ssl), proxyInfo.host, proxyInfo.port);
  try {
    web::web_proxy proxy{web::uri(text)};
    ZENT_LOG(logger(), kChannelHttpClient, LogLevel::INFO, "Setting HTTP proxy host %1% and port %2%", proxyInfo.host,
             proxyInfo.port);
    const bool hasUser = !proxyInfo.userName.empty();
    const bool hasPassword = !proxyInfo.password.empty();
    // Credentials are used only as a complete pair. With just one half set, a warning is logged
    // and the proxy is still used, without credentials.
    if (hasUser && hasPassword) {
      if (controllerInfo_.ssl) {
        proxy.set_credentials(web::credentials(proxyInfo.userName, proxyInfo.password));
      } else {
        settings_->proxyAuthorization = basicAuthorization(proxyInfo.userName, proxyInfo.password);
      }
      ZENT_LOG(logger(), kChannelHttpClient, LogLevel::INFO, "Setting HTTP proxy username/password");
    } else if (hasUser) {
      ZENT_LOG(logger(), kChannelHttpClient, LogLevel::WARN, "HTTP proxy credentials are incomplete (missing password)");
    } else if (hasPassword) {
      ZENT_LOG(logger(), kChannelHttpClient, LogLevel::WARN, "HTTP proxy credentials are incomplete (missing username)");
    } else {
      ZENT_LOG(logger(), kChannelHttpClient, LogLevel::INFO, "Using HTTP proxy without credentials");
    }
    // Only the controller's configuration gets this proxy. The configuration is copied for each
    // request's client, so the proxy has to be complete, credentials included, before this point.
    settings_->clientConfigs[0].set_proxy(proxy);
    initialized_ = true;
  } catch (const std::exception& e) {
    ZENT_LOG(logger(), kChannelHttpClient, LogLevel::WARN, "Proxy uri %1% is invalid, exception %2%. http client disabled",
             text, e.what());
  }
}

// ---------------------------------------------------------------------------
// Client

namespace {

// What the steps of one request's chain share besides the payload.
struct ChainContext {
  // Not owned, like the delegate below: both must outlive the chain.
  Logger* logger;
  ResponseDelegate* delegate;
  std::string name;  // the request's name: the request itself may be gone by then
  std::shared_ptr<CappedBodyBuffer> body;
};

void responseStepLog(const ChainContext& chain, int receivedStatus, const web::http::http_headers& headers) {
  // The placeholders are numbered, so the name, passed last as %3%, is printed first.
  ZENT_LOG(*chain.logger, kChannelHttpClient, LogLevel::TRACE, "%3% controller response\n  status: %1%\n  headers: {\n%2%  }\n",
           receivedStatus, headerLines(headers), chain.name);
}

// Checks status and length, then reads the body of an accepted response.
pplx::task<void> responseStep(const std::shared_ptr<ResponsePayload>& payload,
                              const std::shared_ptr<ChainContext>& chain, const web::http::http_response& response) {
  const int received = response.status_code();
  int status = received;
  // Anything but 200 is an error, including other 2xx codes and redirects. The received code is
  // kept for the payload unless it lies outside 100 to 999, where 500 stands in: 204 stays 204,
  // while 99 becomes 500.
  if (status != 200) {
    payload->status = ResponseStatus::ERROR;
    if (status < 100 || status > 999) status = 500;
  }
  payload->httpStatus = status;

  const auto& headers = response.headers();
  // A transfer-encoded body has no length to check in advance, so the capped buffer alone limits
  // it. Otherwise the length must be from 1 to 52428800 bytes; a missing Content-Length reads as 0
  // and is therefore rejected as well.
  if (!headers.has(web::http::header_names::transfer_encoding)) {
    const auto length = headers.content_length();
    if (length == 0 || length > kMaxResponseBodyBytes) {
      ZENT_LOG(*chain->logger, kChannelHttpClient, LogLevel::WARN, "Invalid header in Http response");
      payload->status = ResponseStatus::ERROR;
    }
  }
  responseStepLog(*chain, received, headers);
  // A rejected response ends here as a normally completed task, so completionStep sees no
  // exception and keeps the ERROR status set above. The payload's body is not filled in.
  if (payload->status == ResponseStatus::ERROR) return pplx::task_from_result();
  // content_ready completes once the library has written the whole body to the response stream;
  // taking it earlier could yield a partial body. If the transfer fails, this continuation is
  // skipped and the exception passes on to completionStep.
  return response.content_ready().then(
      [payload, chain](const web::http::http_response&) { payload->body = chain->body->take(); });
}

// Ends every request: sets completed, turns a failure into ERROR or ABORTED
// and hands the payload to the delegate, exactly once.
void completionStep(const std::shared_ptr<ResponsePayload>& payload, const ChainContext& chain,
                    pplx::task<void> outcome) noexcept {
  payload->completed = true;
  Logger& logger = *chain.logger;
  // A cancelled transfer looks the same whoever ended it, so the payload's cancelled flag decides:
  // set means ABORTED, unset is treated as a timeout and becomes ERROR.
  auto cancelledOrTimedOut = [&] {
    if (payload->cancelled) {
      payload->status = ResponseStatus::ABORTED;
      ZENT_LOG(logger, kChannelHttpClient, LogLevel::INFO, "request cancelled");
    } else {
      payload->status = ResponseStatus::ERROR;
      ZENT_LOG(logger, kChannelHttpClient, LogLevel::WARN, "request timed out");
    }
  };
  try {
    // Rethrows whatever failed in the request or in responseStep. A normal return leaves the
    // status as responseStep left it.
    outcome.get();
  } catch (const web::http::http_exception& e) {
    const std::error_code& code = e.error_code();
    if (code == std::errc::operation_canceled) {
      cancelledOrTimedOut();
    } else if (code == std::errc::timed_out) {
      payload->status = ResponseStatus::ERROR;
      ZENT_LOG(logger, kChannelHttpClient, LogLevel::WARN, "request timed out");
    } else {
      // The body cap ends up here too: its file_too_large code is neither a cancellation nor a
      // timeout.
      payload->status = ResponseStatus::ERROR;
      ZENT_LOG(logger, kChannelHttpClient, LogLevel::ERROR, "request had HTTP exception: %1% (%2%)", e.what(),
               code.message());
    }
  } catch (const pplx::task_canceled&) {
    // The task system reports a cancelled token this way when the transfer
    // had not begun.
    cancelledOrTimedOut();
  } catch (const std::exception& e) {
    // Failures outside the library's HTTP errors still end the request.
    payload->status = ResponseStatus::ERROR;
    ZENT_LOG(logger, kChannelHttpClient, LogLevel::ERROR, "request had exception: %1%", e.what());
  } catch (...) {
    payload->status = ResponseStatus::ERROR;
    ZENT_LOG(logger, kChannelHttpClient, LogLevel::ERROR, "request had exception: %1%", "unknown");
  }
  // The function is noexcept, so an exception escaping from the delegate would terminate the
  // process. The call comes last because the delegate must see the final status.
  try {
    chain.delegate->onResponse(payload);
  } catch (const std::exception& e) {
    ZENT_LOG(logger, kChannelHttpClient, LogLevel::ERROR, "response delegate failed: %1%", e.what());
  } catch (...) {
    ZENT_LOG(logger, kChannelHttpClient, LogLevel::ERROR, "response delegate failed: %1%", "unknown");
  }
}

}  // namespace

Client::Client(ResponseDelegate& responseDelegate, const ControllerInfo& controllerInfo,
               const AnalyticsInfo& analyticsInfo, Logger& logger, std::chrono::milliseconds timeout)
    : BaseHTTPClient(controllerInfo, analyticsInfo, logger, timeout), responseDelegate_(&responseDelegate) {}

std::unique_ptr<PendingRequest> Client::sendRequest(const std::shared_ptr<Request>& request) {
  // Nothing has been started on this path, so the null result is the caller's only sign of
  // failure: the delegate is not called.
  if (!initialized()) {
    ZENT_LOG(logger(), kChannelHttpClient, LogLevel::WARN, "Not sending out request, http client not initialized correctly");
    return nullptr;
  }
  if (!request) return nullptr;
  try {
    const std::size_t index = destinationIndex(request->destination());
    const web::uri& baseUri = settings().baseUris[index];
    web::http::http_request message = buildMessage(*request);

    ZENT_LOG(logger(), kChannelHttpClient, LogLevel::TRACE,
             "%7% controller request\n  hostname: %1%\n  port: %2%\n  method: %3%\n  path: %4%\n"
             "  auth: corvanthine-agent@%5%\n  headers: {\n%6%  }\n",
             baseUri.host(), baseUri.port(), message.method(), message.request_uri().path(),
             controllerInfo().accountName, headerLines(message.headers()), request->name());
    addCredentials(message, request->destination(), settings());

    // Held by shared pointer because the steps run on worker threads and may outlast this call.
    auto chain = std::make_shared<ChainContext>();
    chain->logger = &logger();
    chain->delegate = responseDelegate_;
    chain->name = request->name();
    CappedBody body = makeCappedBody(kMaxResponseBodyBytes);
    chain->body = body.buffer;
    // Must be set before the request starts, so that the library writes the body into the capped
    // buffer and not into one of its own.
    message.set_response_stream(body.stream);

    web::http::client::http_client client(baseUri, settings().clientConfigs[index]);
    auto payload = std::make_shared<ResponsePayload>(request);
    auto exchange = std::make_shared<NativePendingRequest::Exchange>();
    // The first continuation takes a response and runs only if the request succeeded. The second
    // takes the task itself and so runs after success, failure or cancellation alike, which is
    // what gets the delegate called in each case. Turning it into one that takes a plain value
    // would leave failed requests unreported.
    exchange->completion =
        client.request(message, exchange->cancellationSource.get_token())
            .then([payload, chain](const web::http::http_response& response) {
              return responseStep(payload, chain, response);
            })
            .then([payload, chain](pplx::task<void> outcome) { completionStep(payload, *chain, std::move(outcome)); });
    // The returned handle shares the payload and the exchange with the running chain, including
    // the cancellation source whose token the request was started with.
    return std::make_unique<NativePendingRequest>(std::move(payload), std::move(exchange));
  } catch (const std::exception& e) {
    // Reached when the library rejects the method, path or configuration, or when the request
    // throws while its body is being written.
    ZENT_LOG(logger(), kChannelHttpClient, LogLevel::WARN, "Invalid args passed while creating asynchronous HTTP client: %1%",
             e.what());
    return nullptr;
  }
}

}  // namespace http
}  // namespace agent
}  // namespace zent
