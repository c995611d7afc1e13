/*
 * Backs the JavaScript NodeAgent class: defineClass builds the constructor and its method table,
 * construct pairs each new object with a native NodeAgent, and the environment's clean-up hook
 * deletes that native object at the end. An agent lives in two phases. Until initializeNodeAgent
 * succeeds it holds only a logger and a wrapper, so periodic jobs do nothing and several other
 * methods throw. Afterwards agent_ exists, owns the logger and works through either the native
 * HTTP client or the host's HTTP stack. Methods find their native object through the environment's
 * data when there is a single agent, otherwise by unwrapping `this`.
 */
#include "node_agent.h"

#include <exception>
#include <utility>

#include "agent/default_logger.h"
#include "agent/http/analytics_info.h"
#include "agent/http/controller_info.h"
#include "agent/http/proxy_info.h"
#include "agent/logger.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/http/http_client.h"
#include "app_agent/http/synchronous_client.h"
#include "agent_wrapper.h"
#include "environment_data.h"
#include "napi_util.h"
#include "node_agent_methods.h"
#include "node_delegate.h"
#include "node_http_delegate.h"
#include "response_carrier.h"
#include "scratch_texts.h"

namespace zent {
namespace agent {

namespace {

// Thrown by the methods here that must return or change something in the agent; the periodic jobs
// return quietly instead.
constexpr const char* kNotInitialized = "NodeAgent is not initialized";
// Shared by the early check in initializeNodeAgent and the one inside NodeAgent::initialize, so
// both report a repeated call with the same text.
constexpr const char* kAlreadyInitialized = "NodeAgent is already initialized";
constexpr const char* kAgentVersion = "4.5.23.0";
// The entry-point type of the agent's default transaction.
constexpr const char* kAgentKind = "NODEJS_WEB";

// Node metadata holds a handful of entries: a longer array (a sparse one
// can claim four billion) is read only this far.
constexpr std::uint32_t kMaxMetadataEntries = 1000;

// Inclusive bounds for a level number coming from JavaScript. The check against them comes before
// the cast to LogLevel, so only numbers within the enum's range reach the logger.
constexpr std::int32_t kLowestLevel = static_cast<std::int32_t>(LogLevel::TRACE);
constexpr std::int32_t kHighestLevel = static_cast<std::int32_t>(LogLevel::FATAL);

// A value taken as a text after the JavaScript String conversion, so any
// value is accepted.
bool readConvertedText(napi_env env, napi_value value, std::string& out) {
  // A string skips the conversion call. Other values go through ToString, so 42 becomes "42" and
  // null becomes "null", while a Symbol or a throwing toString leaves `out` empty and an exception
  // pending.
  if (napi::typeOf(env, value) == napi_string) return napi::readText(env, value, out);
  napi_value converted = nullptr;
  if (!napi::ok(env, napi_coerce_to_string(env, value, &converted))) {
    out.clear();
    return false;
  }
  return napi::readText(env, converted, out);
}

// A property of an object; null after throwing the last error.
napi_value property(napi_env env, napi_value object, const char* name) {
  // A missing property is not a failure: Node-API then yields the JavaScript value undefined,
  // which is a non-null napi_value. Callers therefore test for nullptr to detect a thrown error
  // and use typeOf to detect absence.
  napi_value value = nullptr;
  if (!napi::ok(env, napi_get_named_property(env, object, name, &value))) return nullptr;
  return value;
}

// Whether an object has a property (own or inherited); false after throwing
// the last error, with `failed` set.
bool hasProperty(napi_env env, napi_value object, const char* name, bool& failed) {
  // False has two meanings, absent or failed, so each caller has to look at `failed` after a false
  // result before it goes on.
  bool has = false;
  failed = !napi::ok(env, napi_has_named_property(env, object, name, &has));
  return has;
}

// Accepts numbers only; a string throws. Node-API drops the fraction (8080.9 gives 8080), turns
// NaN and infinities into 0, and keeps the low 32 bits of larger values, so 4294967297 gives 1.
bool readInt32(napi_env env, napi_value value, std::int32_t& out) {
  return napi::ok(env, napi_get_value_int32(env, value, &out));
}

// Strict: there is no truthiness conversion, so 1, "true" or undefined throws instead of counting
// as a boolean.
bool readBool(napi_env env, napi_value value, bool& out) {
  return napi::ok(env, napi_get_value_bool(env, value, &out));
}

// The arguments of initializeNodeAgent, read and checked in their order. Any
// failure has been thrown when a read returns false.
struct InitializeArguments {
  // These records are filled step by step, so after a failed read they may be partly set. The
  // caller drops the whole object in that case.
  ControllerInfo controllerInfo;
  AnalyticsInfo analyticsInfo;
  AppAgentInfo appAgentInfo;
  // Set by readController from nativeHTTPClient.enabled and stays false when that record or
  // property is absent. It decides whether a proxy is read and later which transport is built.
  bool nativeEnabled = false;

  bool read(napi_env env, napi_value delegate, napi_value appAgent);

 private:
  bool readController(napi_env env, napi_value controller);
  bool readProxy(napi_env env, napi_value controller);
  bool readAnalytics(napi_env env, napi_value delegate);
  bool readAppAgent(napi_env env, napi_value appAgent);
};

// Node-API reports null and functions as types of their own, so both fail these object checks,
// while an array passes them.
bool InitializeArguments::read(napi_env env, napi_value delegate, napi_value appAgent) {
  if (napi::typeOf(env, delegate) != napi_object) {
    napi::throwAssertion(env, "valuetype0 == napi_object", "Error: Delegate must be an Object!");
    return false;
  }
  napi_value controller = property(env, delegate, "controllerInfo");
  if (controller == nullptr) return false;
  if (napi::typeOf(env, controller) != napi_object) {
    napi::throwAssertion(env, "controllerInfoObjectType == napi_object", "Error: ControllerInfo must be an Object!");
    return false;
  }
  // The order matters: readProxy consults nativeEnabled, which readController sets. The && chain
  // also stops at the first failure, so no later property is fetched while an exception is
  // pending.
  return readController(env, controller) && readProxy(env, controller) && readAnalytics(env, delegate) &&
         readAppAgent(env, appAgent);
}

// The host, ssl flag, account name and key are mandatory: when one is absent its value is
// undefined, the typed read rejects it and the whole initialisation fails.
bool InitializeArguments::readController(napi_env env, napi_value controller) {
  ControllerInfo& info = controllerInfo;
  napi_value host = property(env, controller, "host");
  if (host == nullptr || !napi::readText(env, host, info.host)) return false;
  // The port may come as any value that converts to a number.
  napi_value port = property(env, controller, "port");
  // Conversion makes "8090" into 8090. It also means that text that is no number, or a missing
  // port, becomes NaN and is then read as 0 without an error.
  napi_value portNumber = nullptr;
  if (port == nullptr || !napi::ok(env, napi_coerce_to_number(env, port, &portNumber)) ||
      !readInt32(env, portNumber, info.port)) {
    return false;
  }
  napi_value ssl = property(env, controller, "ssl");
  if (ssl == nullptr || !readBool(env, ssl, info.ssl)) return false;
  napi_value accountName = property(env, controller, "accountName");
  if (accountName == nullptr || !napi::readText(env, accountName, info.accountName)) return false;
  napi_value accountKey = property(env, controller, "accountKey");
  if (accountKey == nullptr || !napi::readText(env, accountKey, info.accountKey)) return false;

  napi_value native = property(env, controller, "nativeHTTPClient");
  if (native == nullptr) return false;
  const napi_valuetype nativeType = napi::typeOf(env, native);
  // Leaving the record out selects the host's HTTP stack with no certificate settings. Null is not
  // treated as left out: it fails the object check below.
  if (nativeType == napi_undefined) return true;
  if (nativeType != napi_object) {
    napi::throwAssertion(env, "nativeHTTPClientValueType == napi_object", "Error: nativeHTTPClient must be an Object!");
    return false;
  }
  bool failed = false;
  // Presence is tested first because the typed reads throw on undefined. A property that exists
  // but holds undefined still counts as present and is rejected, for instance { enabled: undefined
  // }.
  if (hasProperty(env, native, "enabled", failed)) {
    napi_value enabled = property(env, native, "enabled");
    if (enabled == nullptr || !readBool(env, enabled, nativeEnabled)) return false;
  }
  // Separates "not there" from "the lookup threw", since hasProperty returns false for both. The
  // same test follows each optional property.
  if (failed) return false;
  if (hasProperty(env, native, "certificateFile", failed)) {
    napi_value file = property(env, native, "certificateFile");
    if (file == nullptr || !napi::readText(env, file, info.certificateFile)) return false;
  }
  if (failed) return false;
  if (hasProperty(env, native, "certificateDir", failed)) {
    napi_value dir = property(env, native, "certificateDir");
    if (dir == nullptr || !napi::readText(env, dir, info.certificateDir)) return false;
  }
  return !failed;
}

// Leaves controllerInfo.proxy unset when no proxy applies. The property itself is fetched in every
// case, so a throwing getter fails the call even with the native client off.
bool InitializeArguments::readProxy(napi_env env, napi_value controller) {
  napi_value proxy = property(env, controller, "proxy");
  if (proxy == nullptr) return false;
  const napi_valuetype proxyType = napi::typeOf(env, proxy);
  // Only the native client goes through a proxy.
  if (!nativeEnabled || proxyType == napi_undefined) return true;
  if (proxyType != napi_object) {
    napi::throwAssertion(env, "proxyValueType == napi_object", "proxy must be an Object!");
    return false;
  }
  napi_value hostName = property(env, proxy, "hostName");
  if (hostName == nullptr) return false;
  napi_value port = property(env, proxy, "port");
  if (port == nullptr) return false;
  // A proxy lacking its host name or port is ignored without an error. Only undefined counts as
  // lacking; a null host name goes on to the text read and throws.
  if (napi::typeOf(env, hostName) == napi_undefined || napi::typeOf(env, port) == napi_undefined) return true;
  auto info = std::make_shared<ProxyInfo>();
  // Unlike the controller's port, this one is not converted: 3128 is accepted and "3128" throws.
  if (!napi::readText(env, hostName, info->host) || !readInt32(env, port, info->port)) return false;
  napi_value userName = property(env, proxy, "userName");
  if (userName == nullptr) return false;
  napi_value password = property(env, proxy, "password");
  if (password == nullptr) return false;
  // Credentials go together: one without the other gives neither.
  if (napi::typeOf(env, userName) != napi_undefined && napi::typeOf(env, password) != napi_undefined) {
    if (!napi::readText(env, userName, info->userName) || !napi::readText(env, password, info->password)) {
      return false;
    }
  }
  // Published only once every part has been read, so a failure halfway leaves no partly filled
  // proxy in the controller record.
  controllerInfo.proxy = std::move(info);
  return true;
}

// The analytics record is mandatory even when the host's HTTP stack is used. Its port must already
// be a number, as there is no conversion here.
bool InitializeArguments::readAnalytics(napi_env env, napi_value delegate) {
  napi_value analytics = property(env, delegate, "analyticsInfo");
  if (analytics == nullptr) return false;
  if (napi::typeOf(env, analytics) != napi_object) {
    napi::throwAssertion(env, "analyticsInfoObjectType == napi_object", "AnalyticsInfo must be an Object!");
    return false;
  }
  napi_value host = property(env, analytics, "host");
  if (host == nullptr || !napi::readText(env, host, analyticsInfo.host)) return false;
  napi_value port = property(env, analytics, "port");
  if (port == nullptr || !readInt32(env, port, analyticsInfo.port)) return false;
  // Fixed here, not taken from the delegate: an ssl property in analyticsInfo has no effect.
  analyticsInfo.ssl = false;
  return true;
}

bool InitializeArguments::readAppAgent(napi_env env, napi_value appAgent) {
  if (napi::typeOf(env, appAgent) != napi_object) {
    napi::throwAssertion(env, "valuetype1 == napi_object", "AppAgentInfo must be an Object!");
    return false;
  }
  AppAgentInfo& info = appAgentInfo;
  // All four are fetched first, then read in the same order.
  static constexpr const char* kNames[4] = {"appName", "tierName", "nodeName", "agentType"};
  // Runs parallel to kNames: index i names the property and points at the field receiving it, so
  // entries have to be added or moved in both arrays together.
  std::string* const texts[4] = {&info.appName, &info.tierName, &info.nodeName, &info.agentType};
  napi_value values[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < 4; ++i) {
    if ((values[i] = property(env, appAgent, kNames[i])) == nullptr) return false;
  }
  // An absent name was fetched as undefined above and is rejected here, so all four texts are
  // mandatory, though each may be the empty string.
  for (int i = 0; i < 4; ++i) {
    if (!napi::readText(env, values[i], *texts[i])) return false;
  }

  napi_value reuseNode = property(env, appAgent, "reuseNode");
  if (reuseNode == nullptr) return false;
  napi_value prefix = property(env, appAgent, "reuseNodePrefix");
  if (prefix == nullptr) return false;
  // The two reuse settings are optional: a value of another type is ignored without an error and
  // the record keeps its default. With reuseNode true and no usable prefix the rule below turns
  // reuse off, and then no shutdown client is built.
  if (napi::typeOf(env, reuseNode) == napi_boolean && !readBool(env, reuseNode, info.reuseNode)) return false;
  if (napi::typeOf(env, prefix) == napi_string && !napi::readText(env, prefix, info.reuseNodePrefix)) return false;
  // A reused node needs its prefix.
  if (info.reuseNodePrefix.empty()) info.reuseNode = false;

  napi_value hostId = property(env, appAgent, "uniqueHostId");
  if (hostId == nullptr) return false;
  // Optional in the same way: a host id that is not a string is skipped.
  if (napi::typeOf(env, hostId) == napi_string && !napi::readText(env, hostId, info.uniqueHostId)) return false;

  // These three are set by the binding itself and cannot be influenced from JavaScript.
  info.agentKind = kAgentKind;
  info.supportsTransactionMatchPointConfigV2 = true;
  info.supportsBackendConfigV2 = true;
  return true;
}

}  // namespace

// The JavaScript methods. Each reads its arguments, unwraps `this` and never
// lets a C++ exception out into the host.
struct NodeAgentMethods {
  // The native object of the call's `this`; null after throwing.
  static NodeAgent* self(napi_env env, napi_callback_info info) {
    // Node-API allows null for the argument count and array, which suits methods that ignore their
    // arguments. The data pointer is the one defineClass stored in the method's descriptor.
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
    // Each Operation gives a separate function with the plain callback signature Node-API needs,
    // so adding a job takes only a row in the method table. It must be a member function of
    // AppAgent or its base that can be called without arguments.
    return napi::guarded(env, "unknown native exception", [&]() -> napi_value {
      NodeAgent* agent = self(env, info);
      if (agent == nullptr) return nullptr;
      // The result of the operation, if it has one, is discarded; JavaScript sees undefined
      // whether or not the job ran.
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
      // There is no neutral number to return before initialisation, so this throws where the
      // periodic jobs stay silent.
      if (agent->agent_ == nullptr) {
        napi::throwError(env, kNotInitialized);
        return nullptr;
      }
      napi_value result = nullptr;
      // The value becomes an ordinary JavaScript number, not a BigInt.
      if (!napi::ok(env, napi_create_int64(env, agent->agent_->getInitialMetricDataRequestDelay(), &result))) {
        return nullptr;
      }
      return result;
    });
  }

  // initializeNodeAgent(delegate, appAgentInfo): reads the connection records
  // and the agent's identity, keeps the delegate as "jsDelegate" and builds
  // the agent. Once only.
  static napi_value initializeNodeAgent(napi_env env, napi_callback_info info) {
    // The order of steps keeps a rejected call harmless: state, argument count and every property
    // are checked before the object or the native agent is changed, so bad arguments can be
    // corrected and the call repeated.
    return napi::guarded(env, "unknown native exception", [&]() -> napi_value {
      std::size_t argc = 2;
      napi_value argv[2] = {nullptr, nullptr};
      napi_value object = nullptr;
      if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, &object, nullptr))) return nullptr;
      // Goes by `this` itself and not through find, so the agent being initialised and the object
      // that receives "jsDelegate" belong together.
      NodeAgent* agent = NodeAgent::unwrap(env, object);
      if (agent == nullptr) return nullptr;
      // The logger has gone to the first agent: a second one is refused
      // whatever it is given.
      if (agent->initialized()) {
        napi::throwError(env, kAlreadyInitialized);
        return nullptr;
      }
      // On return argc holds the number of arguments actually passed, not the capacity of argv, so
      // a call with three arguments is refused just like one with a single argument.
      if (argc != 2) {
        napi::throwAssertion(env, "argc == 2", "Error: Expecting 2 arguments!");
        return nullptr;
      }
      InitializeArguments arguments;
      if (!arguments.read(env, argv[0], argv[1])) return nullptr;
      // napi_default makes the property non-writable, non-enumerable and non-configurable: scripts
      // cannot replace or delete it, and it keeps the delegate reachable as long as the wrapper
      // object is.
      const napi_property_descriptor jsDelegate = {"jsDelegate", nullptr, nullptr, nullptr, nullptr,
                                                   argv[0], napi_default, nullptr};
      if (!napi::ok(env, napi_define_properties(env, object, 1, &jsDelegate))) return nullptr;
      if (!agent->initialize(arguments.controllerInfo, arguments.analyticsInfo, arguments.appAgentInfo,
                             arguments.nativeEnabled, env)) {
        return nullptr;
      }
      return napi::undefinedValue(env);
    });
  }

  // shutDown(): marks a reused node historical, then sends the queued
  // analytics events, each through a blocking client that gives up after
  // its time-out: the shutdown client, or for the events one made for them
  // when the node is not reused. Nothing is stopped.
  static napi_value shutDown(napi_env env, napi_callback_info info) {
    // Runs on the JavaScript thread and blocks it during the sends. The agent remains usable
    // afterwards, since no member is reset here.
    return napi::guarded(env, "unknown native exception", [&]() -> napi_value {
      NodeAgent* agent = self(env, info);
      if (agent == nullptr) return nullptr;
      if (agent->agent_ == nullptr) {
        napi::throwError(env, kNotInitialized);
        return nullptr;
      }
      AppAgent& app = *agent->agent_;
      // This client exists only when initialisation ended with reuseNode true, that is, with a
      // non-empty prefix as well. Without it no node is marked and only the log line is written.
      if (agent->shutdownClient_ != nullptr) {
        app.markNodeHistorical(*agent->shutdownClient_);
      } else {
        app.log(LogLevel::INFO, "Shutdown HTTP delegate not available. Skipping shutdown handler.");
      }
      // With an empty queue no client is constructed and no request is made for events.
      if (app.queuedAnalyticsEvents() > 0) {
        if (agent->shutdownClient_ != nullptr) {
          app.sendAnalyticsDataAtShutdown(*agent->shutdownClient_);
        } else {
          // httpDelegate_ is set before agent_ in initialize, so it is present whenever the agent
          // is. The connection records are taken back from it because NodeAgent keeps no copy, and
          // this client ends with the block.
          http::SynchronousClient client(agent->httpDelegate_->controllerInfo(),
                                         agent->httpDelegate_->analyticsInfo(), app.logger());
          app.sendAnalyticsDataAtShutdown(client);
        }
      }
      return napi::undefinedValue(env);
    });
  }

  // start(metadata[, sensitiveDataFilters])
  static napi_value start(napi_env env, napi_callback_info info) {
    // Argument checks come before the initialisation check, so a wrong call reports its assertion
    // text even on an agent that is not initialised.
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
      // typeof reports arrays as plain objects, so a second test is needed to turn away something
      // like { name: "a" }.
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
      // An array claiming 5000 entries gives one warning and has elements 0 to 999 read. The
      // warning is built before `length` is cut so that it shows the original count.
      if (length > kMaxMetadataEntries) {
        agent->agent_->log(LogLevel::WARN, "Agent metadata has " + std::to_string(length) + " entries; only the first " +
                                               std::to_string(kMaxMetadataEntries) + " are read");
        length = kMaxMetadataEntries;
      }
      // Declared outside the loop so that their storage is reused from entry to entry.
      std::string name;
      std::string value;
      for (std::uint32_t i = 0; i < length; ++i) {
        napi_value entry = nullptr;
        if (!napi::ok(env, napi_get_element(env, argv[0], i, &entry))) return nullptr;
        // Holes of a sparse array read as undefined and are skipped here along with other
        // non-objects; they do not end the loop.
        if (napi::typeOf(env, entry) != napi_object) continue;
        napi_value nameValue = nullptr;
        napi_value valueValue = nullptr;
        if (!napi::ok(env, napi_get_named_property(env, entry, "name", &nameValue))) return nullptr;
        if (!napi::ok(env, napi_get_named_property(env, entry, "value", &valueValue))) return nullptr;
        napi::readText(env, nameValue, name);
        // The value may be of any type that converts to a string, so { name: "port", value: 80 }
        // is stored with the text "80".
        readConvertedText(env, valueValue, value);
        agent->agent_->setAgentMetadata(name, value);
      }
      // The filters are optional, and an argument of another type is ignored. They are applied
      // after the metadata.
      if (argc > 1 && napi::typeOf(env, argv[1]) == napi_string) {
        std::string filters;
        if (napi::readText(env, argv[1], filters)) agent->agent_->setSensitiveDataFilters(filters);
      }
      return napi::undefinedValue(env);
    });
  }

  // log(level, message[, channel])
  static napi_value log(napi_env env, napi_callback_info info) {
    // Works before initialisation too: NodeAgent::log then writes through the logger the object
    // was constructed with.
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
      // Kept as a plain integer until its range is checked. A level that is not a number throws,
      // and no message text is converted in that case.
      std::int32_t level = 0;
      if (!napi::ok(env, napi_get_value_int32(env, argv[0], &level))) return nullptr;
      // The texts reuse their storage from call to call, up to a bound (a
      // huge message's room is given back), and a message whose conversion
      // logs through this method again gets texts of its own.
      ScratchTexts texts;
      std::string& message = texts[0];
      std::string& channel = texts[1];
      readConvertedText(env, argv[1], message);
      // argc counts what was passed, so log(2, "x") uses the host channel, whereas an explicit
      // undefined as third argument counts as three and fails the string read.
      if (argc == 2) {
        channel = NodeAgent::kHostChannel;
      } else if (argc == 3) {
        napi::readText(env, argv[2], channel);
      } else {
        // Calls with more than three arguments end here without logging.
        return napi::undefinedValue(env);
      }
      // A level the logger does not know logs nothing.
      if (level >= kLowestLevel && level <= kHighestLevel) agent->log(static_cast<LogLevel>(level), message, channel);
      return napi::undefinedValue(env);
    });
  }
};

// Leaves the object half set up: wrapper_ stays empty until wrap() succeeds, and the logger stays
// here until initialize() hands it over.
NodeAgent::NodeAgent(napi_env env, std::unique_ptr<Logger> logger) : logger_(std::move(logger)), env_(env) {}

NodeAgent::~NodeAgent() {
  // The environment is ending. The native client's requests are stopped
  // first (each cancelled and waited for), so that no worker thread reports
  // to the delegate or logs through the agent's logger once they are gone;
  // the host road's requests die with the environment's JavaScript.
  if (agent_ != nullptr && nativeRoad_) {
    // A destructor is noexcept by default, so an exception leaving it would end the process.
    // Clean-up goes on with the resets below even if the cancelling fails.
    try {
      agent_->abortPendingRequests();
    } catch (...) {
    }
  }
  // The agent goes before the delegates it refers to.
  agent_.reset();
  // The native transport was constructed with a reference to the NodeDelegate, so nodeDelegate_ is
  // released last.
  shutdownClient_.reset();
  httpDelegate_.reset();
  nodeDelegate_.reset();
}

// Builds the parts in dependency order: delegate, transport, optional shutdown client, then the
// agent that refers to the first two. False means nothing was put in place and the logger is still
// held here.
bool NodeAgent::initialize(const ControllerInfo& controllerInfo, const AnalyticsInfo& analyticsInfo,
                           const AppAgentInfo& appAgentInfo, bool nativeEnabled, napi_env env) {
  // logger_ is moved into the agent further down, so a null logger marks an earlier
  // initialisation. The wrapper is needed as well, because the delegates below are built on it.
  if (logger_ == nullptr || wrapper_ == nullptr) {
    napi::throwError(env, kAlreadyInitialized);
    return false;
  }
  // The reference is taken before the logger changes owner. Moving a unique_ptr passes on
  // ownership without moving the object, so the parts built with this reference do not depend on
  // logger_ staying set.
  Logger& logger = *logger_;
  std::shared_ptr<ResponseCarrier> carrier;
  // Only the native road needs the carrier; with the host's stack the delegate receives a null
  // one.
  if (nativeEnabled) {
    carrier = ResponseCarrier::of(env, logger);
    if (carrier == nullptr) return false;
  }
  // The parts are held in locals at first, so an exception from a later constructor destroys them
  // and leaves the members untouched.
  auto delegate = std::make_unique<NodeDelegate>(*this, *wrapper_, env, logger, carrier);
  std::unique_ptr<HTTPDelegate> transport;
  if (nativeEnabled) {
    transport = std::make_unique<http::Client>(*delegate, controllerInfo, analyticsInfo, logger);
  } else {
    transport = std::make_unique<NodeHTTPDelegate>(*wrapper_, controllerInfo, analyticsInfo, env, logger);
  }
  std::unique_ptr<http::SynchronousClient> shutdownClient;
  // Built now and kept for shutDown(), where its presence also tells that the node is a reused
  // one.
  if (appAgentInfo.reuseNode) {
    shutdownClient = std::make_unique<http::SynchronousClient>(controllerInfo, analyticsInfo, logger);
  }
  // The members take ownership before the agent is built, because the AppAgent constructor is
  // given references to the objects they hold. From here on they have to outlive agent_.
  nodeDelegate_ = std::move(delegate);
  httpDelegate_ = std::move(transport);
  shutdownClient_ = std::move(shutdownClient);
  // Read by the destructor to decide whether there are native requests to cancel.
  nativeRoad_ = nativeEnabled;
  agent_ = std::make_unique<AppAgent>(*nodeDelegate_, appAgentInfo, *httpDelegate_, std::move(logger_), kAgentVersion,
                                      std::string());
  agent_->log(LogLevel::INFO, nativeEnabled ? "Using native http stack" : "Using host http stack");
  return true;
}

// The agent holds contexts by their handles, never by address.
std::string NodeAgent::businessTransactionGuid(BusinessTransactionContext* context) {
  // A null context or an agent not yet initialised gives the empty text, not an error.
  if (agent_ == nullptr || context == nullptr) return std::string();
  return agent_->getBusinessTransactionGuid(AppAgent::handleOf(*context));
}

// Does nothing before initialisation or for a null context, so callers need no check of their own.
void NodeAgent::dropBusinessTransaction(BusinessTransactionContext* context) {
  if (agent_ != nullptr && context != nullptr) agent_->dropBusinessTransaction(AppAgent::handleOf(*context));
}

// Runs per environment. It returns the constructor, or null when a step failed, and leaves a
// strong reference to the class in the environment's data for construct().
napi_value NodeAgent::defineClass(napi_env env) {
  // Definition order; every method enumerable, neither writable nor
  // configurable.
  EnvironmentData* data = EnvironmentData::of(env);
  if (data == nullptr) return nullptr;
  ExitCallMethods::prepare(env, *data);
  // Each row gives the JavaScript name, the callback and the attributes. The last field, the
  // callback's data pointer, is null in the table and filled in by the loop below, so a new row
  // needs no special treatment.
  napi_property_descriptor methods[] = {
      {"getInitialMetricDataRequestDelay", nullptr, NodeAgentMethods::initialMetricDataRequestDelay, nullptr,
       nullptr, nullptr, napi_enumerable, nullptr},
      {"updateConfig", nullptr, NodeAgentMethods::periodic<&Agent::updateConfig>, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"initializeNodeAgent", nullptr, NodeAgentMethods::initializeNodeAgent, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"registerMetrics", nullptr, NodeAgentMethods::periodic<&Agent::registerMetrics>, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"rollupAndSendMetrics", nullptr, NodeAgentMethods::periodic<&Agent::rollupAndSendMetrics>, nullptr, nullptr,
       nullptr, napi_enumerable, nullptr},
      {"processAndSendEventData", nullptr, NodeAgentMethods::periodic<&Agent::sendEvents>, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"registerObjects", nullptr, NodeAgentMethods::periodic<&AppAgent::registerObjects>, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"updatePeriodicSnapshotTimers", nullptr, NodeAgentMethods::periodic<&AppAgent::updatePeriodicSnapshotTimers>,
       nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"reportOverflows", nullptr, NodeAgentMethods::periodic<&AppAgent::reportOverflows>, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"processAndSendSnapshots", nullptr, NodeAgentMethods::periodic<&AppAgent::processAndSendSnapshots>, nullptr,
       nullptr, nullptr, napi_enumerable, nullptr},
      {"processAndSendTopSummaryStats", nullptr, NodeAgentMethods::periodic<&AppAgent::processAndSendTopSummaryStats>,
       nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"sendAnalyticsData", nullptr, NodeAgentMethods::periodic<&AppAgent::sendAnalyticsData>, nullptr, nullptr,
       nullptr, napi_enumerable, nullptr},
      {"aggregateRuntimeStatistics", nullptr, NodeAgentMethods::periodic<&AppAgent::aggregateRuntimeStatistics>,
       nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"start", nullptr, NodeAgentMethods::start, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"log", nullptr, NodeAgentMethods::log, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addEvent", nullptr, DataMethods::addEvent, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"startBusinessTransaction", nullptr, TransactionMethods::startBusinessTransaction, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"stopBusinessTransaction", nullptr, TransactionMethods::stopBusinessTransaction, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"startExitCall", nullptr, ExitCallMethods::startExitCall, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"stopExitCall", nullptr, ExitCallMethods::stopExitCall, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addAnalyticsUserData", nullptr, TransactionMethods::addAnalyticsUserData, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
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
      {"getInstanceTrackingConfig", nullptr, SnapshotMethods::getInstanceTrackingConfig, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addInstanceData", nullptr, SnapshotMethods::addInstanceData, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"isSnapshotRequired", nullptr, SnapshotMethods::isSnapshotRequired, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"shutDown", nullptr, NodeAgentMethods::shutDown, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setSnapshotRequired", nullptr, SnapshotMethods::setSnapshotRequired, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"startProcessSnapshot", nullptr, NodeAgentMethods::periodic<&AppAgent::startProcessSnapshot>, nullptr,
       nullptr, nullptr, napi_enumerable, nullptr},
      {"addProcessSnapshot", nullptr, SnapshotMethods::addProcessSnapshot, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addTransactionSnapshot", nullptr, SnapshotMethods::addTransactionSnapshot, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addProcessSnapshotGuid", nullptr, SnapshotMethods::addProcessSnapshotGuid, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"getBusinessTransactionId", nullptr, TransactionMethods::getBusinessTransactionId, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setHttpParamsInTransactionSnapshot", nullptr, SnapshotMethods::setHttpParamsInTransactionSnapshot, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addHttpDataToTransactionSnapshot", nullptr, SnapshotMethods::addHttpDataToTransactionSnapshot, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"getUserProcessSnapshotRequest", nullptr, SnapshotMethods::getUserProcessSnapshotRequest, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"getBusinessTransactionGuid", nullptr, TransactionMethods::getBusinessTransactionGuid, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"getEumCookieFields", nullptr, TransactionMethods::getEumCookieFields, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  // Every method gets the environment's data, where it finds the agent.
  for (napi_property_descriptor& method : methods) method.data = data;
  napi_value constructor = nullptr;
  // The row count is computed from the array, so adding a method needs no other change.
  // napi_define_class reads the table during the call, which is why a local array is enough.
  if (!napi::ok(env, napi_define_class(env, "NodeAgent", NAPI_AUTO_LENGTH, construct, nullptr,
                                       sizeof(methods) / sizeof(methods[0]), methods, &constructor))) {
    return nullptr;
  }
  // If the class is defined again in the same environment, the earlier strong reference is
  // released first; otherwise it would keep the old constructor alive.
  if (data->nodeAgentClass != nullptr) {
    napi_delete_reference(env, data->nodeAgentClass);
    data->nodeAgentClass = nullptr;
  }
  // The count of 1 makes the reference strong, so the constructor can still be fetched when
  // NodeAgent is called without `new`.
  if (!napi::ok(env, napi_create_reference(env, constructor, 1, &data->nodeAgentClass))) return nullptr;
  return constructor;
}

// Handles both `new NodeAgent(config)` and `NodeAgent(config)`. The second form makes the engine
// enter this function again with a new target set, so native set-up happens on one path only.
napi_value NodeAgent::construct(napi_env env, napi_callback_info info) {
  return napi::guarded(env, "unknown native exception", [&]() -> napi_value {
    napi_value target = nullptr;
    if (!napi::ok(env, napi_get_new_target(env, info, &target))) return nullptr;
    // A missing argument is filled in as undefined by Node-API, so argv[0] is a usable value even
    // when nothing was passed.
    std::size_t argc = 1;
    napi_value argv[1] = {nullptr};
    napi_value self = nullptr;
    if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, &self, nullptr))) return nullptr;
    // Node-API reports a null new target for a plain function call.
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
    // The unique_ptr owns the agent until wrap() succeeds, so a failure there deletes it on
    // return.
    auto agent = std::make_unique<NodeAgent>(env, std::make_unique<DefaultLogger>(configuration));
    if (!agent->wrap(self)) return nullptr;
    agent.release();  // owned by the environment's clean-up from here on
    return self;
  });
}

// Ties the native agent to its JavaScript object and to the environment's clean-up. On success
// ownership passes to the clean-up hook; on failure the tie is undone and the caller still owns
// the agent.
bool NodeAgent::wrap(napi_value object) {
  // No finaliser is given, so garbage collection of the JavaScript object does not delete the
  // agent; the clean-up hook does that.
  if (!napi::ok(env_, napi_wrap(env_, object, this, nullptr, nullptr, nullptr))) return false;
  wrapper_ = std::make_unique<AgentWrapper>(env_, object);
  // A wrapper that failed to take hold gives null data here, which leads to the same undoing as a
  // failed hook registration.
  EnvironmentData* data = wrapper_->hasWrapper() ? EnvironmentData::of(env_) : nullptr;
  if (data != nullptr && napi::ok(env_, napi_add_env_cleanup_hook(env_, destroy, this))) {
    // Agents are destroyed only when the environment ends, so the count
    // only grows while JavaScript can call.
    ++data->agentCount;
    // The first agent makes the count 1 and becomes the sole agent. A second makes it 2 and clears
    // the shortcut, after which find() unwraps `this` for each call.
    data->soleAgent = data->agentCount == 1 ? this : nullptr;
    return true;
  }
  // Takes the native pointer off the object again, so that it cannot lead to the agent the caller
  // is about to delete.
  void* removed = nullptr;
  napi_remove_wrap(env_, object, &removed);
  wrapper_.reset();
  return false;
}

// Registered in wrap() with the agent as its argument, and called by Node as the environment is
// torn down.
void NodeAgent::destroy(void* agent) {
  // The environment is ending: nothing of the agent is used after this.
  try {
    // This is called from Node's clean-up code, so exceptions are stopped here instead of passing
    // through it.
    delete static_cast<NodeAgent*>(agent);
  } catch (...) {
  }
}

// An object that was never wrapped makes napi_unwrap fail, which throws and gives null.
NodeAgent* NodeAgent::unwrap(napi_env env, napi_value object) {
  void* native = nullptr;
  if (!napi::ok(env, napi_unwrap(env, object, &native))) return nullptr;
  return static_cast<NodeAgent*>(native);
}

NodeAgent* NodeAgent::find(napi_env env, napi_value object, void* data) {
  auto* environment = static_cast<EnvironmentData*>(data);
  // With a single agent in the environment `object` is not looked at, which saves an unwrap on
  // every call. The pointer remains valid because agents are deleted only at the environment's
  // end.
  if (environment != nullptr && environment->soleAgent != nullptr) return environment->soleAgent;
  return unwrap(env, object);
}

// The logger is held in exactly one place: by agent_ after initialisation, by logger_ before it.
Logger& NodeAgent::currentLogger() const { return agent_ != nullptr ? agent_->logger() : *logger_; }

bool NodeAgent::hasWrapper() const { return wrapper_ != nullptr && wrapper_->hasWrapper(); }

// Returns null with an exception pending when wrap() has not succeeded, so callers have to test
// the result before using it.
napi_value NodeAgent::jsDelegate() const {
  if (wrapper_ == nullptr) {
    napi::throwError(env_, "NodeAgent has no wrapper object");
    return nullptr;
  }
  return wrapper_->jsDelegate();
}

// Does not let an exception out: a failing logger must not break the host code that only wanted to
// write a line.
void NodeAgent::log(LogLevel level, const std::string& message, const std::string& channel) {
  if (agent_ != nullptr) {
    try {
      agent_->log(level, message, kHostChannel);
    } catch (...) {
    }
    return;
  }
  // Before initialisation the object's own logger is used, with the channel given by the caller,
  // and the level is tested here before the message is passed on.
  if (logger_ == nullptr) return;
  try {
    if (logger_->isEnabled(channel, level)) logger_->log(channel, level, message);
  } catch (const std::exception& e) {
    // Reporting the failure may throw in its turn, hence the inner try; such a second failure is
    // dropped.
    try {
      logger_->onLoggingError(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace agent
}  // namespace zent
