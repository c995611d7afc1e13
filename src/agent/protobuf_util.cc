#include "agent/protobuf_util.h"

#include <climits>
#include <exception>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

namespace zent {
namespace agent {

namespace pb = google::protobuf;

const char kMaskedValue[] = "****";

namespace {

// The schema files whose messages may reach the logs.
const char* const kSchemaFiles[] = {
    "TransactionMonitor.proto",          "Common.proto",
    "DTOProtocolBuffers.proto",          "Config.proto",
    "platform-common.proto",             "DtoBase.proto",
    "BackendIdentity.proto",             "AppAgentConfigRequest.proto",
    "AppAgentObjectsRegistration.proto", "Instrumentation.proto",
    "ErrorMonitor.proto",                "AppAgentSnapshotData.proto",
    "AppAgentTopSummaryStats.proto",     "rest-api.proto",
    "ProtocolBufferPayload.proto",       "AppAgentEventData.proto",
    "ProtocolBufferPrimitives.proto",    "Metrics.proto",
    "AppAgentMetricData.proto",          "AppAgentMetricRegistration.proto",
};

// Prints any value of the field it is registered for as the masked text.
class MaskedValuePrinter : public pb::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string&, pb::TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(std::string("\"") + kMaskedValue + "\"");
  }
  void PrintBytes(const std::string&, pb::TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(std::string("\"") + kMaskedValue + "\"");
  }
};

bool isSecretField(const pb::FieldDescriptor& field) {
  return field.cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING &&
         (field.name() == "accountKey" || field.name() == "password");
}

void registerMasks(pb::TextFormat::Printer& printer, const pb::Descriptor& type) {
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::FieldDescriptor* field = type.field(i);
    if (isSecretField(*field)) printer.RegisterFieldValuePrinter(field, new MaskedValuePrinter);
  }
  for (int i = 0; i < type.nested_type_count(); ++i) registerMasks(printer, *type.nested_type(i));
}

// Two printers built once, with a masking printer registered for every secret
// field of the schema; printing through a const printer is thread-safe.
struct MaskingPrinters {
  pb::TextFormat::Printer multiLine;
  pb::TextFormat::Printer singleLine;

  MaskingPrinters() {
    singleLine.SetSingleLineMode(true);
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    for (const char* name : kSchemaFiles) {
      const pb::FileDescriptor* file = pool->FindFileByName(name);
      if (file == nullptr) continue;
      for (int i = 0; i < file->message_type_count(); ++i) {
        registerMasks(multiLine, *file->message_type(i));
        registerMasks(singleLine, *file->message_type(i));
      }
    }
  }
};

const MaskingPrinters& printers() {
  static const MaskingPrinters instance;
  return instance;
}

// The runtime's log handler is one per process (and shared with any other
// user of the library in it): ours takes what the runtime reports while this
// thread parses, and hands everything else to the handler it replaced.
thread_local std::string* runtimeCapture = nullptr;
pb::LogHandler* replacedHandler = nullptr;

void routeRuntimeReport(pb::LogLevel level, const char* file, int line, const std::string& message) {
  if (runtimeCapture != nullptr) {
    std::string& report = *runtimeCapture;
    if (!report.empty()) report += "; ";
    report.append(message, 0, kMaxRuntimeReportBytes > report.size() ? kMaxRuntimeReportBytes - report.size() : 0);
    return;
  }
  if (replacedHandler != nullptr) replacedHandler(level, file, line, message);
}

void installRuntimeLogHandler() {
  static const bool installed = [] {
    replacedHandler = pb::SetLogHandler(&routeRuntimeReport);
    return true;
  }();
  (void)installed;
}

// Captures the runtime's reports on this thread while alive.
class RuntimeCapture {
 public:
  explicit RuntimeCapture(std::string& report) : previous_(runtimeCapture) {
    installRuntimeLogHandler();
    report.clear();
    runtimeCapture = &report;
  }
  ~RuntimeCapture() { runtimeCapture = previous_; }
  RuntimeCapture(const RuntimeCapture&) = delete;
  RuntimeCapture& operator=(const RuntimeCapture&) = delete;

 private:
  std::string* previous_;
};

}  // namespace

std::size_t serializedSize(const pb::Message& message) { return message.ByteSizeLong(); }

bool serializeToArray(const pb::Message& message, char* buffer, std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) size = static_cast<std::size_t>(INT_MAX);
  try {
    return message.SerializePartialToArray(buffer, static_cast<int>(size));
  } catch (const std::exception&) {
    return false;
  }
}

bool serializeToString(const pb::Message& message, std::string& out) {
  try {
    if (message.SerializePartialToString(&out)) return true;
  } catch (const std::exception&) {
  }
  out.clear();
  return false;
}

bool parseMessage(pb::Message& message, const char* data, std::size_t size, std::string* runtimeReport) {
  message.Clear();
  std::string ignored;
  RuntimeCapture capture(runtimeReport != nullptr ? *runtimeReport : ignored);
  if (size > kMaxParsedMessageBytes) return false;
  bool parsed = false;
  try {
    // Clears, parses the whole range within the runtime's nesting limit and
    // checks required fields at every level.
    parsed = message.ParseFromArray(data, static_cast<int>(size));
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) message.Clear();
  return parsed;
}

std::string renderMessage(const pb::Message& message) {
  std::string text;
  printers().multiLine.PrintToString(message, &text);
  return text;
}

std::string renderMessageSingleLine(const pb::Message& message) {
  std::string text;
  printers().singleLine.PrintToString(message, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

const std::string& enumValueName(const pb::EnumDescriptor* enumeration, int number) {
  static const std::string kEmpty;
  if (enumeration == nullptr) return kEmpty;
  const pb::EnumValueDescriptor* value = enumeration->FindValueByNumber(number);
  return value != nullptr ? value->name() : kEmpty;
}

bool enumValueNumber(const pb::EnumDescriptor* enumeration, const std::string& name, int& number) {
  if (enumeration == nullptr) return false;
  const pb::EnumValueDescriptor* value = enumeration->FindValueByName(name);
  if (value == nullptr) return false;
  number = value->number();
  return true;
}

bool messagesEqual(const pb::Message& a, const pb::Message& b) {
  // The differencer refuses (and in debug builds aborts on) different types.
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  return pb::util::MessageDifferencer::Equals(a, b);
}

}  // namespace agent
}  // namespace zent
