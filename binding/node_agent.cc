#include "node_agent.h"

#include <exception>
#include <utility>

#include "agent/default_logger.h"
#include "app_agent/app_agent.h"
#include "app_agent/http/synchronous_client.h"
#include "agent/logger.h"
#include "agent_wrapper.h"
#include "environment_data.h"
#include "napi_util.h"
#include "node_agent_methods.h"

namespace zent {
namespace agent {

namespace {

constexpr const char* kNotInitialized = "NodeAgent is not initialized";

constexpr std::int32_t kLowestLevel = static_cast<std::int32_t>(LogLevel::TRACE);
constexpr std::int32_t kHighestLevel = static_cast<std::int32_t>(LogLevel::FATAL);

// A value taken as a text after the JavaScript String conversion, so any
// value is accepted.
bool readConvertedText(napi_env env, napi_value value, std::string& out) {
  if (napi::typeOf(env, value) == napi_string) return napi::readText(env, value, out);
  napi_value converted = nullptr;
  if (!napi::ok(env, napi_coerce_to_string(env, value, &converted))) {
    out.clear();
    return false;
  }
  return napi::readText(env, converted, out);
}

}  // namespace

// The JavaScript methods. Each reads its arguments, unwraps `this` and never
// lets a C++ exception out into the host.
struct NodeAgentMethods {
  // The native object of the call's `this`; null after throwing.
  static NodeAgent* self(napi_env env, napi_callback_info info) {
    napi_value object = nullptr;
    void* data = nullptr;
    if (!napi::ok(env, napi_get_cb_info(env, info, nullptr, nullptr, &object, &data))) return nullptr;
    return NodeAgent::find(env, object, data);
  }

  // A periodic job or upload: one agent operation, no arguments. Before
  // initialisation there is nothing to run, as when the agent's own gates
  // hold the job back.
  template <auto Operation>
  static napi_value periodic(napi_env env, napi_callback_info info) {
    return napi::guarded(env, "unknown native exception", [&]() -> napi_value {
      NodeAgent* agent = self(env, info);
      if (agent == nullptr) return nullptr;
      if (agent->agent_ != nullptr) (agent->agent_.get()->*Operation)();
      return napi::undefinedValue(env);
    });
  }

  // getInitialMetricDataRequestDelay(): milliseconds to the next whole
  // minute.
  static napi_value initialMetricDataRequestDelay(napi_env env, napi_callback_info info) {
    return napi::guarded(env, "unknown native exception", [&]() -> napi_value {
      NodeAgent* agent = self(env, info);
      if (agent == nullptr) return nullptr;
      if (agent->agent_ == nullptr) {
        napi::throwError(env, kNotInitialized);
        return nullptr;
      }
      napi_value result = nullptr;
      if (!napi::ok(env, napi_create_int64(env, agent->agent_->getInitialMetricDataRequestDelay(), &result))) {
        return nullptr;
      }
      return result;
    });
  }

  // shutDown(): marks a reused node historical, through the blocking
  // shutdown client. Nothing is stopped.
  static napi_value shutDown(napi_env env, napi_callback_info info) {
    return napi::guarded(env, "unknown native exception", [&]() -> napi_value {
      NodeAgent* agent = self(env, info);
      if (agent == nullptr) return nullptr;
      if (agent->agent_ == nullptr) {
        napi::throwError(env, kNotInitialized);
        return nullptr;
      }
      if (agent->shutdownClient_ != nullptr) {
        agent->agent_->markNodeHistorical(*agent->shutdownClient_);
      } else {
        agent->agent_->log(LogLevel::INFO, "Shutdown HTTP delegate not available. Skipping shutdown handler.");
      }
      return napi::undefinedValue(env);
    });
  }

  // start(metadata[, sensitiveDataFilters])
  static napi_value start(napi_env env, napi_callback_info info) {
    return napi::guarded(env, "unknown native exception", [&]() -> napi_value {
      std::size_t argc = 2;
      napi_value argv[2] = {nullptr, nullptr};
      napi_value object = nullptr;
      void* data = nullptr;
      if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, &object, &data))) return nullptr;
      NodeAgent* agent = NodeAgent::find(env, object, data);
      if (agent == nullptr) return nullptr;
      if (argc < 1) {
        napi::throwAssertion(env, "argc >= 1", "Error: Expecting 1 argument!");
        return nullptr;
      }
      if (napi::typeOf(env, argv[0]) != napi_object) {
        napi::throwAssertion(env, "valuetype0 == napi_object", "Error: Agent metadata must be an Array!");
        return nullptr;
      }
      bool isArray = false;
      if (!napi::ok(env, napi_is_array(env, argv[0], &isArray))) return nullptr;
      if (!isArray) {
        napi::throwAssertion(env, "isarray == true", "Error: Agent metadata must be an Array!");
        return nullptr;
      }
      if (agent->agent_ == nullptr) {
        napi::throwError(env, kNotInitialized);
        return nullptr;
      }
      std::uint32_t length = 0;
      if (!napi::ok(env, napi_get_array_length(env, argv[0], &length))) return nullptr;
      std::string name;
      std::string value;
      for (std::uint32_t i = 0; i < length; ++i) {
        napi_value entry = nullptr;
        if (!napi::ok(env, napi_get_element(env, argv[0], i, &entry))) return nullptr;
        if (napi::typeOf(env, entry) != napi_object) continue;
        napi_value nameValue = nullptr;
        napi_value valueValue = nullptr;
        if (!napi::ok(env, napi_get_named_property(env, entry, "name", &nameValue))) return nullptr;
        if (!napi::ok(env, napi_get_named_property(env, entry, "value", &valueValue))) return nullptr;
        napi::readText(env, nameValue, name);
        readConvertedText(env, valueValue, value);
        agent->agent_->setAgentMetadata(name, value);
      }
      if (argc > 1 && napi::typeOf(env, argv[1]) == napi_string) {
        std::string filters;
        if (napi::readText(env, argv[1], filters)) agent->agent_->setSensitiveDataFilters(filters);
      }
      return napi::undefinedValue(env);
    });
  }

  // log(level, message[, channel])
  static napi_value log(napi_env env, napi_callback_info info) {
    return napi::guarded(env, "unknown native exception", [&]() -> napi_value {
      std::size_t argc = 3;
      napi_value argv[3] = {nullptr, nullptr, nullptr};
      napi_value self = nullptr;
      void* data = nullptr;
      if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, &self, &data))) return nullptr;
      NodeAgent* agent = NodeAgent::find(env, self, data);
      if (agent == nullptr) return nullptr;
      if (argc < 2) {
        napi::throwAssertion(env, "argc >= 2", "Error: level and message must be specified");
        return nullptr;
      }
      std::int32_t level = 0;
      if (!napi::ok(env, napi_get_value_int32(env, argv[0], &level))) return nullptr;
      // The texts reuse their storage from call to call.
      thread_local std::string message;
      thread_local std::string channel;
      readConvertedText(env, argv[1], message);
      if (argc == 2) {
        channel = NodeAgent::kHostChannel;
      } else if (argc == 3) {
        napi::readText(env, argv[2], channel);
      } else {
        return napi::undefinedValue(env);
      }
      // A level the logger does not know logs nothing.
      if (level >= kLowestLevel && level <= kHighestLevel) agent->log(static_cast<LogLevel>(level), message, channel);
      return napi::undefinedValue(env);
    });
  }
};

NodeAgent::NodeAgent(napi_env env, std::unique_ptr<Logger> logger) : logger_(std::move(logger)), env_(env) {}

NodeAgent::~NodeAgent() = default;

napi_value NodeAgent::defineClass(napi_env env) {
  // Definition order; every method enumerable, neither writable nor
  // configurable.
  EnvironmentData* data = EnvironmentData::of(env);
  if (data == nullptr) return nullptr;
  napi_property_descriptor methods[] = {
      {"getInitialMetricDataRequestDelay", nullptr, NodeAgentMethods::initialMetricDataRequestDelay, nullptr,
       nullptr, nullptr, napi_enumerable, nullptr},
      {"updateConfig", nullptr, NodeAgentMethods::periodic<&Agent::updateConfig>, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"registerMetrics", nullptr, NodeAgentMethods::periodic<&Agent::registerMetrics>, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"rollupAndSendMetrics", nullptr, NodeAgentMethods::periodic<&Agent::rollupAndSendMetrics>, nullptr, nullptr,
       nullptr, napi_enumerable, nullptr},
      {"processAndSendEventData", nullptr, NodeAgentMethods::periodic<&Agent::sendEvents>, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"registerObjects", nullptr, NodeAgentMethods::periodic<&AppAgent::registerObjects>, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"processAndSendSnapshots", nullptr, NodeAgentMethods::periodic<&AppAgent::processAndSendSnapshots>, nullptr,
       nullptr, nullptr, napi_enumerable, nullptr},
      {"processAndSendTopSummaryStats", nullptr, NodeAgentMethods::periodic<&AppAgent::processAndSendTopSummaryStats>,
       nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"sendAnalyticsData", nullptr, NodeAgentMethods::periodic<&AppAgent::sendAnalyticsData>, nullptr, nullptr,
       nullptr, napi_enumerable, nullptr},
      {"start", nullptr, NodeAgentMethods::start, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"log", nullptr, NodeAgentMethods::log, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addEvent", nullptr, DataMethods::addEvent, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"stopBusinessTransaction", nullptr, TransactionMethods::stopBusinessTransaction, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"startExitCall", nullptr, ExitCallMethods::startExitCall, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"stopExitCall", nullptr, ExitCallMethods::stopExitCall, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"disableResolutionForExitCall", nullptr, ExitCallMethods::disableResolutionForExitCall, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"getCorrelationHeader", nullptr, ExitCallMethods::getCorrelationHeader, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addCustomMetric", nullptr, DataMethods::addCustomMetric, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addMetric", nullptr, DataMethods::addMetric, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"reportMetric", nullptr, DataMethods::reportMetric, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"uploadLogfiles", nullptr, NodeAgentMethods::periodic<&AppAgent::uploadLogfiles>, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"btPurgeChecker", nullptr, TransactionMethods::btPurgeChecker, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addErrorToTransaction", nullptr, ErrorMethods::addErrorToTransaction, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addErrorToExitCall", nullptr, ErrorMethods::addErrorToExitCall, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addHttpErrorToExitCall", nullptr, ErrorMethods::addHttpErrorToExitCall, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addErrorWithStackTraceToExitCall", nullptr, ErrorMethods::addErrorWithStackTraceToExitCall, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"shutDown", nullptr, NodeAgentMethods::shutDown, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"getBusinessTransactionId", nullptr, TransactionMethods::getBusinessTransactionId, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"getBusinessTransactionGuid", nullptr, TransactionMethods::getBusinessTransactionGuid, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"getEumCookieFields", nullptr, TransactionMethods::getEumCookieFields, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  // Every method gets the environment's data, where it finds the agent.
  for (napi_property_descriptor& method : methods) method.data = data;
  napi_value constructor = nullptr;
  if (!napi::ok(env, napi_define_class(env, "NodeAgent", NAPI_AUTO_LENGTH, construct, nullptr,
                                       sizeof(methods) / sizeof(methods[0]), methods, &constructor))) {
    return nullptr;
  }
  if (data->nodeAgentClass != nullptr) {
    napi_delete_reference(env, data->nodeAgentClass);
    data->nodeAgentClass = nullptr;
  }
  if (!napi::ok(env, napi_create_reference(env, constructor, 1, &data->nodeAgentClass))) return nullptr;
  return constructor;
}

napi_value NodeAgent::construct(napi_env env, napi_callback_info info) {
  return napi::guarded(env, "unknown native exception", [&]() -> napi_value {
    napi_value target = nullptr;
    if (!napi::ok(env, napi_get_new_target(env, info, &target))) return nullptr;
    std::size_t argc = 1;
    napi_value argv[1] = {nullptr};
    napi_value self = nullptr;
    if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, &self, nullptr))) return nullptr;
    if (target == nullptr) {
      // Called as a function: construct through the class with the same
      // first argument.
      EnvironmentData* data = EnvironmentData::of(env);
      if (data == nullptr) return nullptr;
      napi_value constructor = nullptr;
      if (!napi::ok(env, napi_get_reference_value(env, data->nodeAgentClass, &constructor))) return nullptr;
      napi_value instance = nullptr;
      if (!napi::ok(env, napi_new_instance(env, constructor, 1, argv, &instance))) return nullptr;
      return instance;
    }
    // A configuration that is not a string throws; the defaults are used.
    std::string configuration;
    napi::readText(env, argv[0], configuration);
    auto agent = std::make_unique<NodeAgent>(env, std::make_unique<DefaultLogger>(configuration));
    if (!agent->wrap(self)) return nullptr;
    agent.release();  // owned by the environment's clean-up from here on
    return self;
  });
}

bool NodeAgent::wrap(napi_value object) {
  if (!napi::ok(env_, napi_wrap(env_, object, this, nullptr, nullptr, nullptr))) return false;
  wrapper_ = std::make_unique<AgentWrapper>(env_, object);
  EnvironmentData* data = wrapper_->hasWrapper() ? EnvironmentData::of(env_) : nullptr;
  if (data != nullptr && napi::ok(env_, napi_add_env_cleanup_hook(env_, destroy, this))) {
    // Agents are destroyed only when the environment ends, so the count
    // only grows while JavaScript can call.
    ++data->agentCount;
    data->soleAgent = data->agentCount == 1 ? this : nullptr;
    return true;
  }
  void* removed = nullptr;
  napi_remove_wrap(env_, object, &removed);
  wrapper_.reset();
  return false;
}

void NodeAgent::destroy(void* agent) {
  // The environment is ending: nothing of the agent is used after this.
  try {
    delete static_cast<NodeAgent*>(agent);
  } catch (...) {
  }
}

NodeAgent* NodeAgent::unwrap(napi_env env, napi_value object) {
  void* native = nullptr;
  if (!napi::ok(env, napi_unwrap(env, object, &native))) return nullptr;
  return static_cast<NodeAgent*>(native);
}

NodeAgent* NodeAgent::find(napi_env env, napi_value object, void* data) {
  auto* environment = static_cast<EnvironmentData*>(data);
  if (environment != nullptr && environment->soleAgent != nullptr) return environment->soleAgent;
  return unwrap(env, object);
}

Logger& NodeAgent::currentLogger() const { return agent_ != nullptr ? agent_->logger() : *logger_; }

bool NodeAgent::hasWrapper() const { return wrapper_ != nullptr && wrapper_->hasWrapper(); }

napi_value NodeAgent::jsDelegate() const {
  if (wrapper_ == nullptr) {
    napi::throwError(env_, "NodeAgent has no wrapper object");
    return nullptr;
  }
  return wrapper_->jsDelegate();
}

void NodeAgent::log(LogLevel level, const std::string& message, const std::string& channel) {
  if (agent_ != nullptr) {
    try {
      agent_->log(level, message, kHostChannel);
    } catch (...) {
    }
    return;
  }
  if (logger_ == nullptr) return;
  try {
    if (logger_->isEnabled(channel, level)) logger_->log(channel, level, message);
  } catch (const std::exception& e) {
    try {
      logger_->onLoggingError(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace agent
}  // namespace zent
