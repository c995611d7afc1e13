#include "app_agent/http/synchronous_client.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "agent/log.h"
#include "app_agent/http/http_client_detail.h"
#include "app_agent/http/native_pending_request.h"

namespace zent {
namespace agent {
namespace http {

namespace {

// Shared by the caller and the response check on a worker thread. Once the
// caller gives up waiting the exchange is abandoned: the check then touches
// nothing but this record (the caller's logger may be gone by then).
struct SyncExchange {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  std::exception_ptr failure;
};

// How long the caller waits beyond the library's own timeout for it to report
// before cutting the exchange short itself: a server that trickles bytes
// keeps the library's per-read timeout from ever firing.
constexpr std::chrono::milliseconds kGrace{100};

}  // namespace

SynchronousClient::SynchronousClient(const ControllerInfo& controllerInfo, const AnalyticsInfo& analyticsInfo,
                                     Logger& logger)
    : BaseHTTPClient(controllerInfo, analyticsInfo, logger, kTimeout) {}

std::unique_ptr<PendingRequest> SynchronousClient::sendRequest(const std::shared_ptr<Request>& request) {
  if (!initialized()) {
    ZENT_LOG(logger(), kChannelHttpClient, LogLevel::WARN, "Not sending out request, http client not initialized correctly");
    return nullptr;
  }
  auto result = std::make_unique<EmptyNativePendingRequest>();
  if (!request) return result;
  try {
    const std::size_t index = destinationIndex(request->destination());
    web::http::http_request message = buildMessage(*request);
    addCredentials(message, request->destination(), settings());
    // The body is never read; it is capped all the same (CappedBodyBuffer
    // says what the cap does not bound).
    CappedBody body = makeCappedBody(kMaxResponseBodyBytes);
    message.set_response_stream(body.stream);
    web::http::client::http_client client(settings().baseUris[index], settings().clientConfigs[index]);
    pplx::cancellation_token_source source;
    auto exchange = std::make_shared<SyncExchange>();
    Logger* log = &logger();

    client.request(message, source.get_token())
        .then([exchange, log](const web::http::http_response& response) {
          std::lock_guard<std::mutex> lock(exchange->mutex);
          if (exchange->abandoned) return;
          if (response.status_code() == 200) {
            ZENT_LOG(*log, kChannelHttpClient, LogLevel::DEBUG, "synchronous request succeeded");
          } else {
            ZENT_LOG(*log, kChannelHttpClient, LogLevel::WARN, "synchronous request failed");
          }
        })
        .then([exchange](pplx::task<void> outcome) {
          std::exception_ptr failure;
          try {
            outcome.get();
          } catch (...) {
            failure = std::current_exception();
          }
          {
            std::lock_guard<std::mutex> lock(exchange->mutex);
            exchange->failure = failure;
            exchange->finished = true;
          }
          exchange->done.notify_all();
        });

    std::exception_ptr failure;
    {
      std::unique_lock<std::mutex> lock(exchange->mutex);
      if (!exchange->done.wait_for(lock, kTimeout + kGrace, [&] { return exchange->finished; })) {
        exchange->abandoned = true;
        lock.unlock();
        source.cancel();
        ZENT_LOG(logger(), kChannelHttpClient, LogLevel::DEBUG, "synchronous request timed out");
        return result;
      }
      failure = exchange->failure;
    }
    if (failure) std::rethrow_exception(failure);
  } catch (const web::http::http_exception& e) {
    if (e.error_code() == std::errc::operation_canceled) {
      ZENT_LOG(logger(), kChannelHttpClient, LogLevel::DEBUG, "synchronous request cancelled");
    } else if (e.error_code() == std::errc::timed_out) {
      ZENT_LOG(logger(), kChannelHttpClient, LogLevel::DEBUG, "synchronous request timed out");
    } else {
      ZENT_LOG(logger(), kChannelHttpClient, LogLevel::WARN, "synchronous request had HTTP exception: %1%", e.what());
    }
  } catch (const pplx::task_canceled&) {
    ZENT_LOG(logger(), kChannelHttpClient, LogLevel::DEBUG, "synchronous request cancelled");
  } catch (const std::invalid_argument& e) {
    ZENT_LOG(logger(), kChannelHttpClient, LogLevel::WARN, "Invalid args passed while creating synchronous HTTP client: %1%",
             e.what());
  } catch (const std::exception& e) {
    // Shutdown relies on this call returning: nothing escapes.
    ZENT_LOG(logger(), kChannelHttpClient, LogLevel::WARN, "synchronous request had exception: %1%", e.what());
  } catch (...) {
    ZENT_LOG(logger(), kChannelHttpClient, LogLevel::WARN, "synchronous request had exception: %1%", "unknown");
  }
  return result;
}

}  // namespace http
}  // namespace agent
}  // namespace zent
