/*
 * Plays an HTTP layer in memory: sendRequest copies a request into a shared Exchange and hands out
 * a Pending that holds the same record. The exchange ends later through complete, deliverAborted
 * or completeAll, or at once inside sendRequest or cancel when scripted so. These roads all run
 * through deliver, which lets an exchange complete only once. Nothing here locks, so calls must
 * not overlap across threads.
 */
#include "support/scripted_http_delegate.h"

#include <stdexcept>

namespace zent {
namespace testing {

using agent::http::ResponseStatus;

class ScriptedHttpDelegate::Pending : public agent::http::PendingRequest {
 public:
  Pending(ScriptedHttpDelegate& owner, std::shared_ptr<Exchange> exchange)
      : owner_(owner), exchange_(std::move(exchange)) {}
  // Touches only the shared record, so a Pending may be destroyed after the delegate; cancel and
  // wait use owner_ and need the delegate alive.
  ~Pending() override { exchange_->pendingDeleted = true; }

  void cancel() override {
    ++exchange_->cancelCalls;
    owner_.callLog_.push_back("cancel " + exchange_->name);
    // The cancel is counted and logged first, so the log reads cancel before complete. A cancel
    // after completion is still recorded but delivers nothing.
    if (owner_.cancelAtOnce_ && !exchange_->completed) {
      owner_.deliver(*exchange_, Outcome{ResponseStatus::ABORTED, 0, std::string()});
    }
    // Touches itself after the completion on purpose: a caller that let the
    // completion delete this object shows up under AddressSanitizer.
    ++cancelsReturned_;
  }
  void wait() override {
    ++exchange_->waitCalls;
    owner_.callLog_.push_back("wait " + exchange_->name);
  }

 private:
  ScriptedHttpDelegate& owner_;
  std::shared_ptr<Exchange> exchange_;
  int cancelsReturned_ = 0;
};

ScriptedHttpDelegate::ScriptedHttpDelegate(agent::Logger& logger) : logger_(logger) {
  controllerInfo_.host = "controller.test";
  controllerInfo_.port = 8090;
  controllerInfo_.accountName = "customer1";
  controllerInfo_.accountKey = "secret-key";
}

ScriptedHttpDelegate::~ScriptedHttpDelegate() = default;

std::unique_ptr<agent::http::PendingRequest> ScriptedHttpDelegate::sendRequest(
    const std::shared_ptr<agent::http::Request>& request) {
  auto exchange = std::make_shared<Exchange>();
  exchange->request = request;
  exchange->name = request->name();
  exchange->method = request->method();
  exchange->path = request->path();
  exchange->contentType = request->contentType();
  exchange->destination = request->destination();
  exchange->body.resize(static_cast<std::size_t>(request->bodySize()));
  if (!exchange->body.empty()) request->writeBody(&exchange->body[0]);
  // Recorded before the throw and refusal checks, so a failed send still counts in sentCount; its
  // hasPending stays false, which keeps it out of openCount and makes deliver return false.
  exchanges_.push_back(exchange);
  callLog_.push_back("send " + exchange->name);
  if (!throwText_.empty()) throw std::runtime_error(throwText_);
  if (refuseSends_) return nullptr;
  exchange->hasPending = true;
  auto pending = std::make_unique<Pending>(*this, exchange);
  // The outcome arrives before the caller holds the returned pointer. hasPending must already be
  // set, or deliver would ignore the exchange.
  if (completeAtOnce_) deliver(*exchange, atOnceOutcome_);
  return pending;
}

void ScriptedHttpDelegate::completeAtOnce(const Outcome& outcome) {
  completeAtOnce_ = true;
  atOnceOutcome_ = outcome;
}

std::size_t ScriptedHttpDelegate::openCount() const {
  std::size_t n = 0;
  for (const auto& e : exchanges_)
    if (e->hasPending && !e->completed) ++n;
  return n;
}

bool ScriptedHttpDelegate::deliver(Exchange& exchange, const Outcome& outcome) {
  if (!exchange.hasPending || exchange.completed) return false;
  // Set before the callback, so a nested cancel or complete on this exchange cannot deliver a
  // second outcome.
  exchange.completed = true;
  callLog_.push_back("complete " + exchange.name);
  agent::http::deliverResponse(exchange.request, outcome.status, outcome.httpStatus, outcome.body.data(),
                               outcome.body.size(), logger_);
  return true;
}

bool ScriptedHttpDelegate::complete(std::size_t index, const Outcome& outcome) {
  return deliver(*exchanges_.at(index), outcome);
}

bool ScriptedHttpDelegate::complete(std::size_t index, ResponseStatus status, std::int32_t httpStatus,
                                    const std::string& body) {
  return complete(index, Outcome{status, httpStatus, body});
}

bool ScriptedHttpDelegate::deliverAborted(std::size_t index) {
  Exchange& exchange = *exchanges_.at(index);
  if (exchange.cancelCalls == 0) return false;
  return deliver(exchange, Outcome{ResponseStatus::ABORTED, 0, std::string()});
}

std::size_t ScriptedHttpDelegate::completeAll(const Outcome& outcome) {
  std::size_t n = 0;
  // Index loop: completions may send further requests.
  for (std::size_t i = 0; i < exchanges_.size(); ++i) {
    // The record lives on the heap, so this reference survives exchanges_ growing during delivery.
    // With two open exchanges, a third left open by the first completion is reached too, and the
    // result is 3.
    Exchange& exchange = *exchanges_[i];
    const bool done = exchange.cancelCalls > 0
                          ? deliver(exchange, Outcome{ResponseStatus::ABORTED, 0, std::string()})
                          : deliver(exchange, outcome);
    if (done) ++n;
  }
  return n;
}

}  // namespace testing
}  // namespace zent
