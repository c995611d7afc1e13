// Fuzz target of the code that applies the controller's answers. clang's
// libFuzzer drives it in a ZENT_FUZZ build; controller_answer_fuzz_driver.cc
// drives it with a bounded, seeded random search under CTest (the sanitizer
// build's included).
//
// The input is a program, read byte by byte as choices (bytes past its end
// read as zero, which ends every list and loop): an application agent on the
// scripted transport is registered by a configuration answer, then runs
// steps that start and stop transactions and exit calls (some left in flight
// across answers), call the host's periodic operations, and answer the
// requests the agent sent. Every answer is a well-formed message of the
// type the agent expects: one of the real answers under
// tests/data/controller_answers, or one made from the request it answers,
// mutated field by field; or one built from the schema alone. Now and then
// an answer is cut short, has bytes changed, or the exchange fails.
//
// Besides running clean under the sanitizers, no exception may leave the
// agent.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "agent/constants.h"
#include "agent/logger.h"
#include "app_agent/app_agent.h"
#include "support/map_request_accessor.h"
#include "support/recording_app_agent_delegate.h"
#include "support/scripted_http_delegate.h"
#include "support/test_app_agent.h"

namespace {

namespace pb = google::protobuf;
using zent::agent::AppAgent;
using zent::agent::ExitCallHandle;
using zent::agent::LogLevel;
using zent::agent::TransactionHandle;
using zent::agent::http::ResponseStatus;
using zent::testing::ScriptedHttpDelegate;

// Reads choices from the input bytes, then zeros.
class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // In [0, n); 0 once the input is used up.
  std::size_t below(std::size_t n) {
    if (n <= 1) return 0;
    std::size_t value = next();
    if (n > 256) value = value << 8 | next();
    if (n > 65536) value = value << 8 | next();
    return value % n;
  }
  // True about once in n; false once the input is used up.
  bool oneIn(std::size_t n) { return below(n) == 1 % n; }
  std::uint8_t byte() { return next(); }

 private:
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

template <typename T, std::size_t N>
const T& pick(Choices& choices, const T (&values)[N]) {
  return values[choices.below(N)];
}

// Texts that mean something to the agent (rule and property names, entry
// types, patterns that backtrack or do not compile) and texts that do not.
const char* const kTexts[] = {
    "", "/", "/api/orders/17", "/checkout/pay", "/health", "/Checkout/\xc3\xa9\xe2\x82\xac", "orders", "NODEJS_WEB",
    "NODEJS_OTHER", "HTTP", "DB", "CACHE", "JMS", "WEB_SERVICE", "CUSTOM", "HOST", "PORT", "URL", "QUERY STRING",
    "DATABASE", "VENDOR", "SERVER POOL", "DESTINATION_NAME", "inventory", "GET", "POST", "DELETE", "x-tenant",
    "region", "session", "authorization", "STARTSWITH", "EQUALS", "CONTAINS", "REGEX", "ENDSWITH", "STATIC",
    "RULE", ".*", "(a+)+$", "^/api/(\\w+/?)*$", "(", "[", "\\", "a{99999}", "true", "false", "0", "-1", "1e999",
    "disable-agent", "max-business-transactions", "max-discovered-backends", "max-snapshots-per-minute",
    "max-call-elements-per-snapshot", "enable-instance-monitoring", "http-params", "http-headers", "http-cookies",
    "user-data", "logger-message", "env-vars", "capture-raw-sql", "max-error-snapshots-per-minute",
    "OPERATION_APP_AGENT_LOGS", "SCHEDULED", "RUNNING", "0e2c1a2b-41f5-4bb1-9c3e-2d58a6f1a0b1", "acct-1", "ctrl-1",
    "{[UNRESOLVED][40]}", "appId=5*ctrlguid=ctrl-1*acctguid=acct-1*btid=10*guid=g*unresolvedexitid=40",
    "%s%n%1%", "\xff\xfe\x80", "line\nbreak", "\xe2\x80\xae"};

const std::int64_t kNumbers[] = {0,  1,   -1,   2,    3,     5,      7,     10,    11,  12,
                                 40, 41,  42,   50,   77,    100,    418,   500,   1000, 65535,
                                 1700000000000, std::numeric_limits<std::int32_t>::max(),
                                 std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};

std::string makeText(Choices& choices) {
  switch (choices.below(8)) {
    case 1: {  // bytes of the input
      std::string text;
      for (std::size_t n = choices.below(24); n > 0; --n) text += static_cast<char>(choices.byte());
      return text;
    }
    case 2: {  // a long run
      const std::string piece = pick(choices, kTexts);
      std::string text;
      const std::size_t count = 1 + choices.below(2048);
      for (std::size_t n = 0; n < count && text.size() < 8192; ++n) text += piece.empty() ? "a" : piece;
      return text;
    }
    case 3:  // with a NUL inside
      return std::string(pick(choices, kTexts)) + std::string(1, '\0') + pick(choices, kTexts);
    default:
      return pick(choices, kTexts);
  }
}

// Builds and changes messages through reflection, within a budget of fields
// and a depth, so that every message stays small.
class MessageFuzzer {
 public:
  explicit MessageFuzzer(Choices& choices) : choices_(choices) {}

  // Sets fields of `message` at random (recursively, a few levels deep).
  void fill(pb::Message& message, int depth = 0) {
    const pb::Descriptor* type = message.GetDescriptor();
    for (int i = 0; i < type->field_count() && budget_ > 0; ++i) {
      if (!choices_.oneIn(depth == 0 ? 3 : 4)) continue;
      setRandom(message, type->field(i), depth);
    }
  }

  // Changes `message` a few times: fields cleared, set to other values,
  // elements added, removed or repeated many times, sub-messages refilled
  // or changed in turn.
  void mutate(pb::Message& message, int depth = 0) {
    for (std::size_t n = 1 + choices_.below(3); n > 0 && budget_ > 0; --n) mutateOnce(message, depth);
  }

  // Sets the required fields left unset, at every level, so that the
  // message parses.
  static void completeRequired(pb::Message& message) {
    const pb::Descriptor* type = message.GetDescriptor();
    const pb::Reflection* reflection = message.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
      const pb::FieldDescriptor* field = type->field(i);
      if (field->is_required() && !reflection->HasField(message, field)) {
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          reflection->MutableMessage(&message, field);
        } else {
          setDefault(message, field);
        }
      }
      if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if (field->is_repeated()) {
        for (int k = 0; k < reflection->FieldSize(message, field); ++k) {
          completeRequired(*reflection->MutableRepeatedMessage(&message, field, k));
        }
      } else if (reflection->HasField(message, field)) {
        completeRequired(*reflection->MutableMessage(&message, field));
      }
    }
  }

 private:
  static constexpr int kMaxDepth = 9;

  static void setDefault(pb::Message& message, const pb::FieldDescriptor* field) {
    const pb::Reflection* reflection = message.GetReflection();
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: reflection->SetInt32(&message, field, field->default_value_int32()); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: reflection->SetInt64(&message, field, field->default_value_int64()); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: reflection->SetUInt32(&message, field, field->default_value_uint32()); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: reflection->SetUInt64(&message, field, field->default_value_uint64()); break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: reflection->SetDouble(&message, field, field->default_value_double()); break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: reflection->SetFloat(&message, field, field->default_value_float()); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(&message, field, field->default_value_bool()); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: reflection->SetEnum(&message, field, field->default_value_enum()); break;
      case pb::FieldDescriptor::CPPTYPE_STRING: reflection->SetString(&message, field, field->default_value_string()); break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
  }

  // One value of the field's type: set, or added to a repeated field.
  void putValue(pb::Message& message, const pb::FieldDescriptor* field, int depth) {
    --budget_;
    const pb::Reflection* r = message.GetReflection();
    const bool add = field->is_repeated();
    const std::int64_t number = choices_.oneIn(4) ? static_cast<std::int8_t>(choices_.byte()) : pick(choices_, kNumbers);
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: {
        const auto v = static_cast<std::int32_t>(number);
        add ? r->AddInt32(&message, field, v) : r->SetInt32(&message, field, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_INT64:
        add ? r->AddInt64(&message, field, number) : r->SetInt64(&message, field, number);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = static_cast<std::uint32_t>(number);
        add ? r->AddUInt32(&message, field, v) : r->SetUInt32(&message, field, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT64: {
        const auto v = static_cast<std::uint64_t>(number);
        add ? r->AddUInt64(&message, field, v) : r->SetUInt64(&message, field, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      case pb::FieldDescriptor::CPPTYPE_FLOAT: {
        const double values[] = {0.0, -1.0, 0.5, 99.9, 1e308, -1e308, std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(), static_cast<double>(number)};
        const double v = pick(choices_, values);
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT) {
          add ? r->AddFloat(&message, field, static_cast<float>(v)) : r->SetFloat(&message, field, static_cast<float>(v));
        } else {
          add ? r->AddDouble(&message, field, v) : r->SetDouble(&message, field, v);
        }
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = choices_.below(2) == 1;
        add ? r->AddBool(&message, field, v) : r->SetBool(&message, field, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const pb::EnumDescriptor* e = field->enum_type();
        const pb::EnumValueDescriptor* v = e->value(static_cast<int>(choices_.below(e->value_count())));
        add ? r->AddEnum(&message, field, v) : r->SetEnum(&message, field, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string v = makeText(choices_);
        add ? r->AddString(&message, field, std::move(v)) : r->SetString(&message, field, std::move(v));
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        pb::Message* child = add ? r->AddMessage(&message, field) : r->MutableMessage(&message, field);
        if (depth < kMaxDepth) fill(*child, depth + 1);
        break;
      }
    }
  }

  void setRandom(pb::Message& message, const pb::FieldDescriptor* field, int depth) {
    if (field->is_repeated()) {
      for (std::size_t n = 1 + choices_.below(3); n > 0 && budget_ > 0; --n) putValue(message, field, depth);
    } else {
      putValue(message, field, depth);
    }
  }

  void mutateOnce(pb::Message& message, int depth) {
    const pb::Descriptor* type = message.GetDescriptor();
    const pb::Reflection* r = message.GetReflection();
    if (type->field_count() == 0) return;
    // Mostly a field that is set: that is where a real answer has its
    // substance.
    std::vector<const pb::FieldDescriptor*> set;
    r->ListFields(message, &set);
    const pb::FieldDescriptor* field = !set.empty() && choices_.below(depth == 0 ? 2 : 4) != 1
                                           ? set[choices_.below(set.size())]
                                           : type->field(static_cast<int>(choices_.below(type->field_count())));
    const bool isMessage = field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
    switch (choices_.below(8)) {
      case 0:
      case 1:  // go deeper, into the field's message or one of its elements
        if (isMessage && depth < kMaxDepth) {
          if (field->is_repeated()) {
            const int size = r->FieldSize(message, field);
            if (size > 0) {
              mutate(*r->MutableRepeatedMessage(&message, field, static_cast<int>(choices_.below(size))), depth + 1);
              break;
            }
          }
          if (!field->is_repeated()) {
            mutate(*r->MutableMessage(&message, field), depth + 1);
            break;
          }
        }
        putValue(message, field, depth);
        break;
      case 2:  // cleared
        r->ClearField(&message, field);
        break;
      case 3:  // one element removed
        if (field->is_repeated() && r->FieldSize(message, field) > 0) {
          const int size = r->FieldSize(message, field);
          r->SwapElements(&message, field, static_cast<int>(choices_.below(size)), size - 1);
          r->RemoveLast(&message, field);
        }
        break;
      case 4:  // an element repeated, up to many times
        if (field->is_repeated() && r->FieldSize(message, field) > 0) {
          const int size = r->FieldSize(message, field);
          const int from = static_cast<int>(choices_.below(size));
          const std::size_t copies = choices_.oneIn(4) ? 1 + choices_.below(200) : 1;
          for (std::size_t n = 0; n < copies && budget_ > 0; ++n, --budget_) {
            if (isMessage) {
              r->AddMessage(&message, field)->CopyFrom(r->GetRepeatedMessage(message, field, from));
            } else {
              putValue(message, field, depth);
            }
          }
        } else {
          putValue(message, field, depth);
        }
        break;
      default:  // a new value (a fresh message for a message field)
        if (isMessage && !field->is_repeated()) r->ClearField(&message, field);
        putValue(message, field, depth);
        break;
    }
  }

  Choices& choices_;
  int budget_ = 1500;
};

// A message of the type named, made by the generated factory.
std::unique_ptr<pb::Message> newMessage(const std::string& typeName) {
  const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(typeName);
  if (type == nullptr) {
    std::fprintf(stderr, "controller_answer_fuzz_target: no message type %s\n", typeName.c_str());
    std::abort();
  }
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// The real configuration answers the mutations start from.
const std::vector<std::unique_ptr<pb::Message>>& realConfigurationAnswers() {
  static const std::vector<std::unique_ptr<pb::Message>> answers = [] {
    std::vector<std::unique_ptr<pb::Message>> loaded;
    for (const char* name : {"registration", "update", "reregistration"}) {
      const std::string path = std::string(ZENT_TEST_DATA_DIR) + "/controller_answers/" + name + ".textproto";
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      auto answer = newMessage("zentrovalis.pb.Agent.AgentConfigResponse");
      if (!in || !pb::TextFormat::ParseFromString(text.str(), answer.get())) {
        std::fprintf(stderr, "controller_answer_fuzz_target: cannot read %s\n", path.c_str());
        std::abort();
      }
      loaded.push_back(std::move(answer));
    }
    return loaded;
  }();
  return answers;
}

// Sets the id at the root of a message's "parent" chain.
void setRootId(pb::Message& message, std::int64_t id) {
  pb::Message* node = &message;
  for (int depth = 0; depth < 8; ++depth) {
    const pb::FieldDescriptor* parent = node->GetDescriptor()->FindFieldByName("parent");
    if (parent == nullptr || parent->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) break;
    node = node->GetReflection()->MutableMessage(node, parent);
  }
  const pb::FieldDescriptor* idField = node->GetDescriptor()->FindFieldByName("id");
  if (idField != nullptr && idField->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64) {
    node->GetReflection()->SetInt64(node, idField, id);
  }
}

// What a controller answers to the objects registration: everything asked
// for registered, with new ids.
std::unique_ptr<pb::Message> registrationAnswerFor(const std::string& requestBody, std::int64_t& nextId) {
  namespace objects = zentrovalis::pb::Agent::Objects;
  auto answer = std::make_unique<objects::RegistrationResponse>();
  objects::RegistrationRequest request;
  if (!request.ParseFromString(requestBody)) return answer;
  answer->set_issuccess(true);
  answer->set_btregistrationattempted(true);
  for (const auto& transaction : request.transactionstoregister()) {
    auto* registered = answer->add_registeredtransactions();
    registered->CopyFrom(transaction);
    setRootId(*registered, nextId++);
  }
  for (const auto& backend : request.backendstoregister()) {
    auto* registered = answer->add_registeredbackends();
    registered->CopyFrom(backend);
    setRootId(*registered, nextId++);
  }
  if (request.addstoregister_size() > 0) {
    auto* group = answer->add_applicationdiagnosticdatagroups();
    group->set_type(objects::ERROR);
    for (const auto& add : request.addstoregister()) {
      auto* registered = group->add_applicationdiagnosticdatas();
      registered->set_id(nextId++);
      registered->set_name(add.key());
    }
  }
  return answer;
}

// What a controller answers to the metric registration: every metric
// registered, with a new id.
std::unique_ptr<pb::Message> metricRegistrationAnswerFor(const std::string& requestBody, std::int64_t& nextId) {
  namespace agentpb = zentrovalis::pb::Agent;
  auto answer = std::make_unique<agentpb::MetricRegistrationResponse>();
  agentpb::MetricRegistrationRequest request;
  if (!request.ParseFromString(requestBody)) return answer;
  answer->set_issuccess(true);
  for (const auto& metric : request.metricstoregister()) {
    auto* registered = answer->add_registeredmetrics();
    registered->set_name(metric.name());
    registered->set_id(nextId++);
  }
  return answer;
}

// A logger that keeps nothing, at the level the input chose: at TRACE the
// agent names every request and backend afresh, at INFO it uses what it
// remembered.
class DiscardingLogger : public zent::agent::Logger {
 public:
  explicit DiscardingLogger(LogLevel level) : level_(level) {}
  void configure(const std::string&) override {}
  bool isEnabled(const std::string&, LogLevel level) const override { return level >= level_; }
  void log(const std::string&, LogLevel, const std::string& message) override { bytes_ += message.size(); }
  void onLoggingError(const std::string&) override {}

 private:
  LogLevel level_;
  std::size_t bytes_ = 0;
};

// The agent as the binding describes it: it takes the naming and backend
// rules of the answers.
zent::agent::AppAgentInfo agentInfo() {
  zent::agent::AppAgentInfo info = zent::testing::testAppAgentInfo();
  info.supportsTransactionMatchPointConfigV2 = true;
  info.supportsBackendConfigV2 = true;
  return info;
}

// Sensitive-data filters as the host gives them at start.
const char kFilters[] = R"({"dataFilters":[{"appliesTo":"http-params","matchPattern":"password|token"},
  {"appliesTo":"http-headers","matchPattern":"authorization"},{"appliesTo":"http-cookies","matchPattern":"session"}],
  "urlFilters":[{"delimiter":"/","segment":"2","matchPattern":"^[0-9]+$","paramPattern":"password"}],
  "messageFilters":[{"messageType":"throwable","matchPattern":"secret","redactionRegex":"secret=\\S+"}]})";

// What the runs did, for the driver's closing line: a search that stopped
// reaching the code that applies answers shows there.
struct Totals {
  std::size_t runs = 0;
  std::size_t registered = 0;
  std::size_t transactions = 0;
  std::size_t exitCalls = 0;
  std::size_t answers = 0;
  std::size_t configurationAnswers = 0;
  std::size_t malformed = 0;
  std::size_t failedExchanges = 0;
} gTotals;

[[noreturn]] void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "controller_answer_fuzz_target: %s: %s\n", what, detail);
  std::abort();
}

// One run of the program: an agent, the requests it sent, the handles it
// gave out.
class Run {
 public:
  explicit Run(Choices& choices)
      : choices_(choices),
        agent_(delegate_, agentInfo(), http_,
               std::make_unique<DiscardingLogger>(choices.oneIn(3) ? LogLevel::TRACE : LogLevel::INFO), "4.5.23.0",
               std::string()) {}

  void go() {
    agent_.setSensitiveDataFilters(kFilters);
    // Registered by the first answer, most of the time a real one.
    agent_.updateConfig();
    answerOpen(true);
    ++gTotals.runs;
    if (agent_.appAgentState()->initialConfigUpdateReceived()) ++gTotals.registered;
    for (std::size_t steps = 0; steps < 48; ++steps) {
      const std::size_t kind = choices_.below(14);
      if (kind == 0) break;
      step(kind);
      if (choices_.below(3) != 0) answerOpen(false);
    }
    // Everything ends: the transactions and exit calls in flight, then the
    // requests still open.
    for (const auto& call : calls_) agent_.stopExitCall(call);
    for (const auto& transaction : transactions_) agent_.stopBusinessTransaction(transaction);
    for (int round = 0; round < 4 && http_.openCount() > 0; ++round) answerOpen(false);
    http_.completeAll({ResponseStatus::ERROR, 503, std::string()});
  }

 private:
  void step(std::size_t kind) {
    switch (kind) {
      case 1:
      case 2:
      case 3:
        startTransaction();
        break;
      case 4:
      case 5:
        startExitCall();
        break;
      case 6:
        endSome();
        break;
      case 7:
        agent_.updateConfig();
        break;
      case 8:
        agent_.registerObjects();
        break;
      case 9:
        agent_.registerMetrics();
        break;
      case 10: {
        const auto metric = agent_.addCustomMetric("Custom Metrics|" + makeText(choices_), static_cast<int>(choices_.below(6)), 1, 1, 1);
        agent_.reportMetric(metric, pick(choices_, kNumbers));
        agent_.rollupAndSendMetrics();
        break;
      }
      case 11:
        agent_.addEvent("INFO", makeText(choices_), makeText(choices_), {{makeText(choices_), makeText(choices_)}});
        agent_.sendEvents();
        break;
      default:
        periodic();
        break;
    }
  }

  void periodic() {
    switch (choices_.below(7)) {
      case 0: agent_.processAndSendSnapshots(); break;
      case 1: agent_.sendAnalyticsData(); break;
      case 2: agent_.processAndSendTopSummaryStats(); break;
      case 3: agent_.btPurgeChecker(); break;
      case 4: agent_.aggregateRuntimeStatistics(); break;
      case 5: agent_.reportOverflows(); break;
      default: {
        std::int32_t id = 0;
        std::int32_t seconds = 0;
        agent_.getUserProcessSnapshotRequest(id, seconds);
        break;
      }
    }
  }

  zent::testing::MapRequestAccessor request() {
    zent::testing::MapRequestAccessor accessor;
    const char* const paths[] = {"/api/orders/17", "/api/orders/18", "/checkout/pay", "/health", "/",
                                 "/Checkout/\xc3\xa9\xe2\x82\xac", "/api/cart"};
    const char* const methods[] = {"GET", "POST", "PUT", "DELETE", ""};
    accessor.path(choices_.oneIn(6) ? makeText(choices_) : pick(choices_, paths)).method(pick(choices_, methods));
    accessor.property("url", "/api/orders/17?region=eu&p1=1&password=x");
    accessor.parameters("region=eu&p1=1&password=x");
    accessor.header("host", "shop:80").header("user-agent", "fuzz");
    if (choices_.below(2) == 1) accessor.header("x-tenant", choices_.below(2) == 1 ? "acme" : makeText(choices_));
    if (choices_.below(2) == 1) accessor.cookies("session=s3cret; theme=dark");
    return accessor;
  }

  void startTransaction() {
    const char* const entryTypes[] = {"NODEJS_WEB", "NODEJS_WEB", "NODEJS_WEB", "NODEJS_OTHER"};
    const std::string entryType = pick(choices_, entryTypes);
    // The header of a call this agent made, as the next tier receives it;
    // or none, or a text of the input.
    std::string header;
    if (!headers_.empty() && choices_.below(3) == 1) {
      header = headers_[choices_.below(headers_.size())];
    } else if (choices_.oneIn(6)) {
      header = makeText(choices_);
    }
    const zent::testing::MapRequestAccessor accessor = request();
    bool excluded = false;
    bool eumEnabled = false;
    std::string name;
    if (agent_.needsLocalNaming(header)) {
      name = agent_.nameBusinessTransaction(entryType, accessor.accessor(), excluded, eumEnabled);
    }
    if (excluded) return;
    const TransactionHandle handle = agent_.startBusinessTransaction(name, entryType, header);
    if (handle == nullptr) return;
    if (eumEnabled) agent_.setEumEnabled(handle, true);
    agent_.addAnalyticsHttpData(handle, accessor.accessor());
    switch (choices_.below(5)) {
      case 1:
        agent_.setSnapshotRequired(handle);
        agent_.addHttpDataToTransactionSnapshot(handle, accessor.accessor());
        break;
      case 2:
        agent_.addErrorToTransaction(handle, pick(choices_, kTexts), makeText(choices_),
                                     static_cast<std::int32_t>(pick(choices_, kNumbers)), true);
        break;
      case 3: {
        std::vector<std::pair<std::string, std::string>> fields;
        agent_.getEumCookieFields(handle, choices_.below(2) == 1, fields);
        break;
      }
      default:
        break;
    }
    agent_.getBusinessTransactionId(handle);
    transactions_.push_back(handle);
    ++gTotals.transactions;
  }

  void startExitCall() {
    if (transactions_.empty()) return;
    const TransactionHandle transaction = transactions_[choices_.below(transactions_.size())];
    const char* const types[] = {"HTTP", "DB", "CACHE", "JMS", "WEB_SERVICE", "CUSTOM"};
    const char* const hosts[] = {"inventory", "payments", "db.internal", ""};
    const std::pair<std::string, std::string> properties[] = {
        {"HOST", pick(choices_, hosts)}, {"PORT", choices_.below(2) == 1 ? "8081" : "5432"},
        {"DATABASE", "orders"}, {"URL", "http://inventory:8081/stock?x=1"}, {makeText(choices_), makeText(choices_)}};
    const ExitCallHandle call =
        agent_.startExitCall(transaction, pick(choices_, types), "sub", "", choices_.oneIn(4) ? makeText(choices_) : "",
                             choices_.below(3) != 0, "select 1", properties, 1 + choices_.below(5));
    if (call == nullptr) return;
    ++gTotals.exitCalls;
    if (headers_.size() < 8) headers_.push_back(agent_.getCorrelationHeader(call));
    if (choices_.oneIn(3)) agent_.addHttpErrorToExitCall(call, "HTTP 503", makeText(choices_), 503, true);
    calls_.push_back(call);
  }

  // Stops a few of the exit calls and transactions in flight.
  void endSome() {
    for (std::size_t n = choices_.below(4); n > 0 && !calls_.empty(); --n) {
      const std::size_t at = choices_.below(calls_.size());
      agent_.stopExitCall(calls_[at]);
      calls_.erase(calls_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (std::size_t n = choices_.below(4); n > 0 && !transactions_.empty(); --n) {
      const std::size_t at = choices_.below(transactions_.size());
      agent_.stopBusinessTransaction(transactions_[at]);
      transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  // Answers the requests still open, in the order sent (completions may
  // send further requests); now and then one is left for later.
  void answerOpen(bool registering) {
    for (std::size_t i = answered_; i < http_.sentCount(); ++i) {
      const ScriptedHttpDelegate::Exchange& exchange = http_.exchange(i);
      if (!exchange.hasPending || exchange.completed) {
        if (i == answered_) ++answered_;
        continue;
      }
      if (!registering && choices_.oneIn(8)) continue;
      if (exchange.cancelCalls > 0) {
        http_.deliverAborted(i);
      } else {
        http_.complete(i, outcomeFor(exchange, registering));
      }
      if (i == answered_) ++answered_;
    }
  }

  ScriptedHttpDelegate::Outcome outcomeFor(const ScriptedHttpDelegate::Exchange& exchange, bool registering) {
    ScriptedHttpDelegate::Outcome outcome;
    if (!registering && choices_.oneIn(12)) {
      const std::int32_t codes[] = {0, 401, 404, 500, 503};
      outcome.status = choices_.below(2) == 1 ? ResponseStatus::ERROR : ResponseStatus::ABORTED;
      outcome.httpStatus = outcome.status == ResponseStatus::ERROR ? pick(choices_, codes) : 0;
      ++gTotals.failedExchanges;
      return outcome;
    }
    std::unique_ptr<pb::Message> answer = answerFor(exchange, registering);
    if (answer == nullptr) {
      outcome.body = "ok";
      return outcome;
    }
    outcome.body = answer->SerializePartialAsString();
    ++gTotals.answers;
    if (exchange.name == zent::agent::kRequestNameAgentConfig) ++gTotals.configurationAnswers;
    if (choices_.oneIn(12) && !outcome.body.empty()) {
      ++gTotals.malformed;
      // Cut short, or bytes changed: no longer well-formed.
      if (choices_.below(2) == 1) {
        outcome.body.resize(choices_.below(outcome.body.size()));
      } else {
        for (std::size_t n = 1 + choices_.below(4); n > 0; --n) {
          outcome.body[choices_.below(outcome.body.size())] = static_cast<char>(choices_.byte());
        }
      }
    }
    return outcome;
  }

  std::unique_ptr<pb::Message> answerFor(const ScriptedHttpDelegate::Exchange& exchange, bool registering) {
    MessageFuzzer fuzzer(choices_);
    std::unique_ptr<pb::Message> answer;
    const bool fromSchema = !registering && choices_.oneIn(8);
    if (exchange.name == zent::agent::kRequestNameAgentConfig) {
      const auto& real = realConfigurationAnswers();
      answer = newMessage("zentrovalis.pb.Agent.AgentConfigResponse");
      if (!fromSchema) answer->CopyFrom(*real[registering ? 0 : choices_.below(real.size())]);
    } else if (exchange.name == zent::agent::kRequestNameObjectRegistration) {
      answer = fromSchema ? newMessage("zentrovalis.pb.Agent.Objects.RegistrationResponse")
                          : registrationAnswerFor(exchange.body, nextId_);
    } else if (exchange.name == zent::agent::kRequestNameMetricRegistration) {
      answer = fromSchema ? newMessage("zentrovalis.pb.Agent.MetricRegistrationResponse")
                          : metricRegistrationAnswerFor(exchange.body, nextId_);
    } else {
      const std::map<std::string, const char*> uploads = {
          {zent::agent::kRequestNameMetricData, "zentrovalis.pb.Agent.MetricDataResponse"},
          {zent::agent::kRequestNameEventData, "zentrovalis.pb.Agent.EventDataResponse"},
          {zent::agent::kRequestNameSnapshotData, "zentrovalis.pb.Agent.SnapshotDataResponse"},
          {zent::agent::kRequestNameTopSummaryStats, "zentrovalis.pb.Agent.TopSummaryStatsResponse"},
      };
      const auto found = uploads.find(exchange.name);
      if (found == uploads.end()) return nullptr;
      answer = newMessage(found->second);
      const pb::Reflection* r = answer->GetReflection();
      const pb::Descriptor* type = answer->GetDescriptor();
      if (const pb::FieldDescriptor* clock = type->FindFieldByName("controllerTimestamp")) {
        r->SetInt64(answer.get(), clock, 1700000000000);
      }
    }
    if (fromSchema) {
      fuzzer.fill(*answer);
    } else if (registering ? choices_.oneIn(4) : choices_.below(4) != 0) {
      fuzzer.mutate(*answer);
    }
    // Mostly an answer the agent takes: complete, and a success.
    if (!choices_.oneIn(16)) MessageFuzzer::completeRequired(*answer);
    if (const pb::FieldDescriptor* success = answer->GetDescriptor()->FindFieldByName("isSuccess")) {
      if (!choices_.oneIn(8)) answer->GetReflection()->SetBool(answer.get(), success, true);
    }
    return answer;
  }

  Choices& choices_;
  zent::testing::CapturingLogger transportLogger_;
  ScriptedHttpDelegate http_{transportLogger_};
  zent::testing::RecordingAppAgentDelegate delegate_;
  // Declared after the transport and the delegate it calls, so it ends
  // first.
  AppAgent agent_;
  std::vector<TransactionHandle> transactions_;
  std::vector<ExitCallHandle> calls_;
  std::vector<std::string> headers_;
  std::size_t answered_ = 0;
  std::int64_t nextId_ = 10;
};

}  // namespace

void printControllerAnswerFuzzTotals() {
  std::printf(
      "controller_answer_fuzz_target: %zu runs (%zu registered), %zu transactions, %zu exit calls, %zu answers "
      "(%zu configuration answers, %zu made malformed), %zu failed exchanges\n",
      gTotals.runs, gTotals.registered, gTotals.transactions, gTotals.exitCalls, gTotals.answers,
      gTotals.configurationAnswers, gTotals.malformed, gTotals.failedExchanges);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  realConfigurationAnswers();
  Choices choices(data, size);
  try {
    Run(choices).go();
  } catch (const std::exception& e) {
    fail("an exception left the agent", e.what());
  } catch (...) {
    fail("an exception left the agent", "not a std::exception");
  }
  return 0;
}
