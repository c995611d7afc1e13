// Walks the generated descriptor pool. This binary includes no generated
// header and uses no generated class, so every file found here was linked in
// and registered by its own static initialiser.

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

namespace pb = google::protobuf;

// The library owns this pool and keeps it until the process ends, so descriptors taken from it
// stay valid and can be compared by address.
const pb::DescriptorPool& pool() { return *pb::DescriptorPool::generated_pool(); }

// Adds to the counters without resetting them, so the caller chooses the starting values and can
// sum over several top-level types. A message with one enumeration and two plain nested messages
// adds 3 to messages and 1 to enums.
void countTypes(const pb::Descriptor& type, int& messages, int& enums) {
  ++messages;
  enums += type.enum_type_count();
  for (int i = 0; i < type.nested_type_count(); ++i) countTypes(*type.nested_type(i), messages, enums);
}

// Visits a type before the types nested in it, and those in declaration order. The lists gathered
// in SchemaWideRulesHold come out in this order.
template <typename Fn>
void forEachMessage(const pb::Descriptor& type, const Fn& fn) {
  fn(type);
  for (int i = 0; i < type.nested_type_count(); ++i) forEachMessage(*type.nested_type(i), fn);
}

struct FileCase {
  const char* name;
  // Empty for rest-api.proto, so its types are looked up by bare names such as Account.
  const char* package;
  const char* javaPackage;    // nullptr: option not set
  const char* outerClassName; // nullptr: option not set
  // In the order of the import statements; the whole list is compared, so swapping two imports
  // fails as well.
  std::vector<std::string> imports;
  int messages;  // nested ones included
  int enums;     // nested ones included
};

// The table is built on the first call and then shared, so the returned reference stays valid for
// all tests. Row order decides the order in which SchemaWideRulesHold visits the files. As an
// example of the counts, Common.proto expects 2 messages, StringMatchCondition and NameValuePair,
// and 1 enumeration, which is nested: StringMatchCondition.Type.
const std::vector<FileCase>& fileCases() {
  static const std::vector<FileCase> cases = {
      {"TransactionMonitor.proto", "com.corvanthine.ee.dto.pb", nullptr, nullptr,
       {"ProtocolBufferPayload.proto", "Common.proto", "DtoBase.proto"}, 65, 0},
      {"Common.proto", "zentrovalis.pb.Common", "zentrovalis.pb", nullptr, {}, 2, 1},
      {"DTOProtocolBuffers.proto", "com.corvanthine.ee.dto.pb", nullptr, nullptr,
       {"ProtocolBufferPayload.proto", "BackendIdentity.proto", "Common.proto", "DtoBase.proto", "ErrorMonitor.proto",
        "TransactionMonitor.proto"},
       62, 0},
      {"Config.proto", "zentrovalis.pb.Config", "zentrovalis.pb", nullptr,
       {"Instrumentation.proto", "Common.proto", "platform-common.proto"}, 39, 17},
      {"platform-common.proto", "CommonModel", "com.zentrovalis.platform.services.common.dto", "CommonModel", {}, 11,
       1},
      {"DtoBase.proto", "com.corvanthine.ee.dto.pb", nullptr, nullptr, {"ProtocolBufferPayload.proto", "Common.proto"},
       10, 0},
      {"BackendIdentity.proto", "zentrovalis.pb.Agent", "zentrovalis.pb", nullptr, {"Common.proto"}, 1, 0},
      {"AppAgentConfigRequest.proto", "zentrovalis.pb.Agent", "zentrovalis.pb", nullptr,
       {"DtoBase.proto", "TransactionMonitor.proto", "DTOProtocolBuffers.proto", "Common.proto", "Config.proto",
        "BackendIdentity.proto", "ErrorMonitor.proto"},
       8, 0},
      {"AppAgentObjectsRegistration.proto", "zentrovalis.pb.Agent.Objects", "zentrovalis.pb", nullptr,
       {"DTOProtocolBuffers.proto", "TransactionMonitor.proto"}, 4, 1},
      {"Instrumentation.proto", "zentrovalis.pb.Instrumentation", "zentrovalis.pb", nullptr, {"Common.proto"}, 29, 5},
      {"ErrorMonitor.proto", "com.corvanthine.ee.dto.pb", nullptr, nullptr,
       {"ProtocolBufferPayload.proto", "DtoBase.proto", "TransactionMonitor.proto"}, 4, 0},
      {"AppAgentSnapshotData.proto", "zentrovalis.pb.Agent", "zentrovalis.pb", nullptr, {"TransactionMonitor.proto"}, 2,
       0},
      {"AppAgentTopSummaryStats.proto", "zentrovalis.pb.Agent", "zentrovalis.pb", nullptr, {"TransactionMonitor.proto"},
       2, 0},
      {"rest-api.proto", "", "com.zentrovalis.rest.api", "RestAPI", {}, 64, 10},
      {"ProtocolBufferPayload.proto", "com.corvanthine.ee.rest.controller.proto.request", nullptr, nullptr, {}, 2, 0},
      {"AppAgentEventData.proto", "zentrovalis.pb.Agent", "zentrovalis.pb", nullptr, {"DTOProtocolBuffers.proto"}, 2, 2},
      {"ProtocolBufferPrimitives.proto", "com.corvanthine.ee.rest.controller.proto.request", nullptr, nullptr, {}, 9, 0},
      {"Metrics.proto", "com.corvanthine.ee.dto.pb", nullptr, nullptr, {"ProtocolBufferPayload.proto"}, 4, 0},
      {"AppAgentMetricData.proto", "zentrovalis.pb.Agent", "zentrovalis.pb", nullptr, {}, 3, 0},
      {"AppAgentMetricRegistration.proto", "zentrovalis.pb.Agent", "zentrovalis.pb", nullptr, {"Metrics.proto"}, 3, 0},
  };
  return cases;
}

// Runs first in this binary: nothing has touched any descriptor yet.
TEST(SchemaRegistry, AFileFoundByNameBeforeAnyUseResolvesItsImports) {
  // The generated pool builds descriptors on demand from the encoded files registered at start-up.
  // gtest by default runs the tests of a suite in the order they are defined, so this one must
  // stay above the others: an earlier lookup would have built the descriptors already, and the
  // first-use path would go untested.
  const pb::FileDescriptor* file = pool().FindFileByName("AppAgentMetricRegistration.proto");
  ASSERT_NE(nullptr, file);
  ASSERT_EQ(1, file->dependency_count());
  // Metrics.proto has not been asked for by name, so it has to be reachable through the import
  // alone.
  EXPECT_EQ("Metrics.proto", file->dependency(0)->name());
  const pb::Descriptor* raw = file->dependency(0)->FindMessageTypeByName("RawMetricIdentifier");
  ASSERT_NE(nullptr, raw);
  // Compares addresses, not names. A pool holds one descriptor for each message type, so the field
  // must lead to the same object that was found through the import.
  EXPECT_EQ(raw, file->FindMessageTypeByName("MetricRegistrationRequest")->FindFieldByName("metricsToRegister")
                     ->message_type());
}

TEST(SchemaRegistry, EveryFileIsRegisteredWithItsPackageOptionsImportsAndTypes) {
  // A dropped row would otherwise shorten the loops here and in SchemaWideRulesHold without any
  // failure. Adding a schema file means adding a row and raising this number.
  ASSERT_EQ(20u, fileCases().size());
  for (const FileCase& c : fileCases()) {
    // Adds the file name to every failure reported in this round of the loop; the checks below are
    // the same for all rows.
    SCOPED_TRACE(c.name);
    const pb::FileDescriptor* file = pool().FindFileByName(c.name);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(pb::FileDescriptor::SYNTAX_PROTO2, file->syntax());
    // The descriptor's side is a string class, so this compares text although the table holds C
    // strings.
    EXPECT_EQ(c.package, file->package());

    pb::FileDescriptorProto proto;
    // CopyTo turns the descriptor back into its message form, where the options record which of
    // them were set.
    file->CopyTo(&proto);
    pb::FileOptions expectedOptions;
    if (c.javaPackage) expectedOptions.set_java_package(c.javaPackage);
    if (c.outerClassName) expectedOptions.set_java_outer_classname(c.outerClassName);
    // Comparing the encoded options as a whole also catches an option the table has no column for.
    // A row with nullptr in both option columns expects zero bytes, so even an option set to its
    // default value would fail there.
    EXPECT_EQ(expectedOptions.SerializeAsString(), proto.options().SerializeAsString())
        << proto.options().ShortDebugString();

    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(c.imports, imports);

    int messages = 0;
    // Starts from the file-level enumerations, because countTypes sees only those inside messages.
    // In platform-common.proto the single enumeration, CommonModel.TagType, is at file level: the
    // count starts at 1 and the 11 messages add none.
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) countTypes(*file->message_type(i), messages, enums);
    EXPECT_EQ(c.messages, messages);
    EXPECT_EQ(c.enums, enums);
    EXPECT_EQ(0, file->service_count());
    // Covers extensions declared at file level; those declared inside a message are checked in
    // SchemaWideRulesHold.
    EXPECT_EQ(0, file->extension_count());
  }
}

// Schema-wide rules: the four explicit defaults live in one file, one message
// has an extension range, nothing is packed, no oneof, no option on a field,
// no negative enumeration value.
TEST(SchemaRegistry, SchemaWideRulesHold) {
  // Both lists are filled during the walk and compared in full after it, so one more explicit
  // default or extendable message in a listed file fails the test.
  std::vector<std::string> defaults;
  std::vector<std::string> extendable;
  for (const FileCase& c : fileCases()) {
    const pb::FileDescriptor* file = pool().FindFileByName(c.name);
    ASSERT_NE(nullptr, file);
    // forEachMessage never reaches file-level enumerations, so their values are checked here and
    // the nested ones inside the lambda.
    for (int e = 0; e < file->enum_type_count(); ++e)
      for (int v = 0; v < file->enum_type(e)->value_count(); ++v) EXPECT_GE(file->enum_type(e)->value(v)->number(), 0);
    for (int m = 0; m < file->message_type_count(); ++m) {
      forEachMessage(*file->message_type(m), [&](const pb::Descriptor& type) {
        // The full name is needed because short names repeat: NameValuePair exists in
        // zentrovalis.pb.Common, in CommonModel and without a package. The trace ends with this
        // call, before forEachMessage goes on to the nested types, so traces of outer types don't
        // pile up.
        SCOPED_TRACE(type.full_name());
        EXPECT_EQ(0, type.oneof_decl_count());
        EXPECT_EQ(0, type.extension_count());
        if (type.extension_range_count() > 0) extendable.push_back(type.full_name());
        for (int e = 0; e < type.enum_type_count(); ++e)
          for (int v = 0; v < type.enum_type(e)->value_count(); ++v) EXPECT_GE(type.enum_type(e)->value(v)->number(), 0);
        for (int f = 0; f < type.field_count(); ++f) {
          const pb::FieldDescriptor* field = type.field(f);
          EXPECT_FALSE(field->is_packed()) << field->name();
          // An options message with nothing set encodes to zero bytes. This also catches options
          // that is_packed can't reveal, such as deprecated or an explicit packed = false.
          EXPECT_EQ(0u, field->options().ByteSizeLong()) << field->name();
          // True only for a default written in the schema. The implicit ones, such as zero, an
          // empty string or the first enumeration value, are not collected.
          if (field->has_default_value()) defaults.push_back(field->full_name());
        }
      });
    }
  }
  // The order is that of the walk, so moving one of these messages past another in the schema
  // fails here even though the defaults are unchanged.
  EXPECT_EQ((std::vector<std::string>{"zentrovalis.pb.Instrumentation.EntityCollector.type",
                                      "zentrovalis.pb.Instrumentation.ExpressionNode.type",
                                      "zentrovalis.pb.Instrumentation.ClassMatch.type",
                                      "zentrovalis.pb.Instrumentation.CustomMetricDefinition.scale"}),
            defaults);
  // Fatal on purpose: the name in the list came from a descriptor in the pool, so once this passes
  // the lookup below can't return null and classMatch can be used without a check.
  ASSERT_EQ(std::vector<std::string>{"zentrovalis.pb.Instrumentation.ClassMatch"}, extendable);
  const pb::Descriptor* classMatch = pool().FindMessageTypeByName("zentrovalis.pb.Instrumentation.ClassMatch");
  ASSERT_EQ(1, classMatch->extension_range_count());
  // The start is inclusive, so the range holds 200 - 100 = 100 numbers.
  EXPECT_EQ(100, classMatch->extension_range(0)->start);
  EXPECT_EQ(200, classMatch->extension_range(0)->end);  // exclusive: 199 is the last
}

// One expected field. Message and number are the key, because the number identifies a field in
// encoded data; a renamed field is then reported as a wrong name, not as a missing field.
struct FieldCase {
  const char* message;  // full name
  int number;
  const char* name;
  pb::FieldDescriptor::Label label;
  const char* type;          // scalar type name, or full name of the message or enumeration
  const char* defaultValue;  // explicit default as text; nullptr when there is none
};

constexpr auto kOptional = pb::FieldDescriptor::LABEL_OPTIONAL;
constexpr auto kRequired = pb::FieldDescriptor::LABEL_REQUIRED;
constexpr auto kRepeated = pb::FieldDescriptor::LABEL_REPEATED;

// Message and enumeration types are tried first because type_name() would give just "message" or
// "enum" for them, without telling which one. For a scalar both pointers are null and the schema
// keyword is returned, such as "int64". Full names have no leading dot, and the table follows
// that.
std::string typeOf(const pb::FieldDescriptor& field) {
  if (field.message_type()) return field.message_type()->full_name();
  if (field.enum_type()) return field.enum_type()->full_name();
  return field.type_name();
}

// Gives the default as text: ClassMatch.type yields "MATCHES_CLASS" and
// CustomMetricDefinition.scale yields "1". The type is tested before each accessor because the
// library treats reading a default through the wrong accessor as a fatal error. Other types yield
// "?", which no row expects, so a row with a default of a new type needs a branch here.
std::string defaultOf(const pb::FieldDescriptor& field) {
  if (field.enum_type()) return field.default_value_enum()->name();
  if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32) return std::to_string(field.default_value_int32());
  return "?";
}

TEST(SchemaRegistry, FieldsHaveTheirNumbersNamesLabelsTypesAndDefaults) {
  // The rows are a selection, and fields not listed are not checked by this test. Names must match
  // letter for letter, errorOccured and exitCallInfoReponse included. Case counts too:
  // ProcCallElementBTData has btID where ProcCallElementBTDataSummary has btId.
  const FieldCase cases[] = {
      {"zentrovalis.pb.Common.StringMatchCondition", 1, "type", kRequired,
       "zentrovalis.pb.Common.StringMatchCondition.Type", nullptr},
      {"zentrovalis.pb.Common.NameValuePair", 2, "name", kOptional, "string", nullptr},
      {"com.corvanthine.ee.rest.controller.proto.request.Entries.Entry", 2, "value", kOptional, "bytes", nullptr},
      {"com.corvanthine.ee.rest.controller.proto.request.StringList", 2, "stringList", kRepeated, "string", nullptr},
      {"zentrovalis.pb.Agent.MetricDataRequest", 10, "accountKey", kOptional, "string", nullptr},
      {"zentrovalis.pb.Agent.MetricDataResponse", 1, "controllerTimestamp", kRequired, "int64", nullptr},
      {"zentrovalis.pb.Agent.MetricRegistrationRequest", 2, "metricsToRegister", kRepeated,
       "com.corvanthine.ee.dto.pb.RawMetricIdentifier", nullptr},
      {"zentrovalis.pb.Agent.MetricRegistrationResponse.RegisteredMetric", 2, "id", kRequired, "int64", nullptr},
      {"zentrovalis.pb.Agent.UnRegisteredBackendIdentifier", 3, "properties", kRepeated,
       "zentrovalis.pb.Common.NameValuePair", nullptr},
      {"com.corvanthine.ee.dto.pb.AConfigObject", 1, "parent", kOptional, "com.corvanthine.ee.dto.pb.APersistentObject",
       nullptr},
      {"com.corvanthine.ee.dto.pb.RequestSegmentData", 37, "URL", kOptional, "string", nullptr},
      {"com.corvanthine.ee.dto.pb.RequestSegmentData", 18, "errorOccured", kOptional, "bool", nullptr},
      {"com.corvanthine.ee.dto.pb.ProcCallElementBTData", 1, "btID", kOptional, "int64", nullptr},
      {"com.corvanthine.ee.dto.pb.ProcCallElementBTDataSummary", 3, "btId", kOptional, "int64", nullptr},
      {"com.corvanthine.ee.dto.pb.DotnetCallElementWrapper", 3, "numOfChildren", kOptional, "int32", nullptr},
      {"com.corvanthine.ee.dto.pb.TransactionSnapshotData", 5, "compressedData", kOptional, "bytes", nullptr},
      {"com.corvanthine.ee.dto.pb.ServletMatchRule", 1, "parent", kOptional, "com.corvanthine.ee.dto.pb.IMatchPointRule",
       nullptr},
      {"com.corvanthine.ee.dto.pb.ErrorConfiguration", 4, "customerLoggerDefinitions", kRepeated,
       "com.corvanthine.ee.dto.pb.CustomLoggerDefinition", nullptr},
      {"com.corvanthine.ee.dto.pb.DotNetErrorConfiguration", 1, "parent", kOptional,
       "com.corvanthine.ee.dto.pb.ErrorConfiguration", nullptr},
      {"com.corvanthine.ee.dto.pb.NodeResolutionInfoList", 2, "noderesolutioninfoList", kRepeated,
       "zentrovalis.pb.Agent.UnRegisteredBackendIdentifier", nullptr},
      {"com.corvanthine.ee.dto.pb.AgentEventData", 5, "eventDetails", kOptional,
       "com.corvanthine.ee.rest.controller.proto.request.Entries", nullptr},
      {"com.corvanthine.ee.dto.pb.ProtocolBufferAgentEventData", 7, "agentedList", kRepeated,
       "com.corvanthine.ee.dto.pb.AgentEventData", nullptr},
      {"zentrovalis.pb.Instrumentation.EntityCollector", 1, "type", kOptional,
       "zentrovalis.pb.Instrumentation.EntityCollector.Type", "RETURN_VALUE"},
      {"zentrovalis.pb.Instrumentation.ExpressionNode", 1, "type", kOptional,
       "zentrovalis.pb.Instrumentation.ExpressionNode.Type", "STRING"},
      {"zentrovalis.pb.Instrumentation.ExpressionNode", 5, "comparisonOp", kOptional,
       "zentrovalis.pb.Instrumentation.Operator.Comparison", nullptr},
      {"zentrovalis.pb.Instrumentation.Operator.Comparison", 2, "rhs", kRequired,
       "zentrovalis.pb.Instrumentation.ExpressionNode", nullptr},
      {"zentrovalis.pb.Instrumentation.Operator.Getter", 2, "base", kOptional,
       "zentrovalis.pb.Instrumentation.ExpressionNode", nullptr},
      {"zentrovalis.pb.Instrumentation.Operator.RegexCapture", 3, "regexGroups", kRepeated, "uint32", nullptr},
      {"zentrovalis.pb.Instrumentation.ClassMatch", 1, "type", kOptional, "zentrovalis.pb.Instrumentation.ClassMatch.Type",
       "MATCHES_CLASS"},
      {"zentrovalis.pb.Instrumentation.ClassMatch", 2, "classNameCondition", kRequired,
       "zentrovalis.pb.Common.StringMatchCondition", nullptr},
      {"zentrovalis.pb.Instrumentation.CustomMetricDefinition", 2, "rollup", kRequired,
       "zentrovalis.pb.Instrumentation.CustomMetricDefinition.Rollup", nullptr},
      {"zentrovalis.pb.Instrumentation.CustomMetricDefinition", 4, "scale", kOptional, "int32", "1"},
      {"zentrovalis.pb.Instrumentation.Segments", 1, "type", kRequired, "zentrovalis.pb.Instrumentation.Segments.Type",
       nullptr},
      {"zentrovalis.pb.Config.MatchCondition", 3, "instrumentionProbe", kOptional,
       "zentrovalis.pb.Instrumentation.InstrumentationProbe", nullptr},
      {"zentrovalis.pb.Config.Rule", 2, "summary", kOptional, "CommonModel.ObjectSummary", nullptr},
      {"zentrovalis.pb.Config.AutoDiscoveryConfig", 4, "namingSchemeType", kOptional, "zentrovalis.pb.Config.NamingSchemeType",
       nullptr},
      {"zentrovalis.pb.Config.TxMatchRuleHolder", 2, "lastModifiedTimestamp", kRequired, "int64", nullptr},
      {"zentrovalis.pb.Config.BackendConfig", 5, "isCorrelationEnabled", kRequired, "bool", nullptr},
      {"CommonModel.NameValuePair", 1, "name", kRequired, "string", nullptr},
      {"CommonModel.Tag", 3, "tag_type", kOptional, "CommonModel.TagType", nullptr},
      {"CommonModel.ObjectReference", 3, "account_id", kRequired, "string", nullptr},
      {"zentrovalis.pb.Agent.AgentConfigRequest", 4, "ipConfingurationTimestamp", kOptional, "int64", nullptr},
      {"zentrovalis.pb.Agent.AgentConfigResponse", 2, "exitCallInfoReponse", kOptional,
       "com.corvanthine.ee.dto.pb.AppAgentExitCallInfo", nullptr},
      {"zentrovalis.pb.Agent.AgentConfigResponse", 11, "btConfigurations", kOptional, "zentrovalis.pb.Agent.BTConfigurations",
       nullptr},
      {"zentrovalis.pb.Agent.AgentConfigResponse", 66, "txMatchRuleHolder", kOptional,
       "zentrovalis.pb.Config.TxMatchRuleHolder", nullptr},
      {"zentrovalis.pb.Agent.BTConfigurations.Entry", 2, "configuration", kOptional,
       "com.corvanthine.ee.dto.pb.BTConfiguration", nullptr},
      {"zentrovalis.pb.Agent.Objects.RegistrationRequest", 1, "nodeId", kRequired, "int64", nullptr},
      {"zentrovalis.pb.Agent.Objects.RegisteredApplicationDiagnosticDataGroup", 1, "type", kOptional,
       "zentrovalis.pb.Agent.Objects.ApplicationDiagnosticDataType", nullptr},
      {"zentrovalis.pb.Agent.TopSummaryStatsRequest", 2, "stats", kRequired,
       "com.corvanthine.ee.dto.pb.TopSummaryStatsItemList", nullptr},
      {"zentrovalis.pb.Agent.EventDataRequest", 3, "events", kOptional,
       "com.corvanthine.ee.dto.pb.ProtocolBufferAgentEventData", nullptr},
      {"NameValuePair", 1, "name", kRequired, "string", nullptr},
      {"EntityLogLevel", 1, "entityType", kRequired, "EntityTypeEnum.EntityType", nullptr},
      {"Account", 29, "key", kOptional, "string", nullptr},
      {"MachineAffectedEntities", 2, "machines", kRepeated, "uint64", nullptr},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + std::to_string(c.number));
    // The pool finds and builds the file that defines the type if that has not happened yet, so
    // this test also works when run alone.
    const pb::Descriptor* type = pool().FindMessageTypeByName(c.message);
    ASSERT_NE(nullptr, type);
    const pb::FieldDescriptor* field = type->FindFieldByNumber(c.number);
    // Fatal, because the checks below dereference the field; it ends the test, so later rows are
    // not tried.
    ASSERT_NE(nullptr, field);
    EXPECT_EQ(c.name, field->name());
    EXPECT_EQ(c.label, field->label());
    EXPECT_EQ(c.type, typeOf(*field));
    // Works in both directions: a default lost from the schema fails, and so does one gained where
    // the row has nullptr.
    EXPECT_EQ(c.defaultValue != nullptr, field->has_default_value());
    // Guarded because comparing a string with a null C string is undefined.
    if (c.defaultValue) EXPECT_EQ(c.defaultValue, defaultOf(*field));
  }
}

TEST(SchemaRegistry, DeclarationOrderIsKeptWhereItDiffersFromNumberOrder) {
  struct OrderCase {
    const char* message;
    std::vector<int> numbers;  // in declaration order
  };
  // Each list is complete, so a row fixes the number of fields and the gaps as well as the order.
  // NameValuePairList has just number 2, CallElement starts at 3 and skips 14 and 15, and Account
  // declares 29 before 28.
  const OrderCase cases[] = {
      {"com.corvanthine.ee.dto.pb.AgentEventData", {2, 13, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15}},
      {"com.corvanthine.ee.dto.pb.ReregisterNodeTicket", {2, 3, 4, 5, 6, 10, 7, 8, 9}},
      {"zentrovalis.pb.Config.Scope", {1, 5, 2, 3, 4}},
      {"com.corvanthine.ee.dto.pb.NameValuePairList", {2}},
      {"com.corvanthine.ee.dto.pb.CallElement", {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20}},
      {"Account", {1, 2, 3, 4, 5, 6, 7, 8, 12, 21, 22, 24, 25, 26, 27, 29, 28}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.message);
    const pb::Descriptor* type = pool().FindMessageTypeByName(c.message);
    ASSERT_NE(nullptr, type);
    std::vector<int> numbers;
    // The index passed to field() counts declarations, not field numbers: in AgentEventData,
    // field(1) has number 13.
    for (int i = 0; i < type->field_count(); ++i) numbers.push_back(type->field(i)->number());
    EXPECT_EQ(c.numbers, numbers);
  }
}

TEST(SchemaRegistry, EnumerationsHaveTheirValues) {
  struct EnumCase {
    const char* enumeration;
    // Counts all declared values, so adding or removing one fails even when the sampled value
    // below is unchanged.
    int count;
    const char* name;
    int number;
  };
  // Each row samples one value beside the count. The two are independent, since numbers may have
  // gaps: ExpressionNode.Type has 19 values, yet ENTITY is 128.
  const EnumCase cases[] = {
      {"zentrovalis.pb.Common.StringMatchCondition.Type", 7, "IS_NOT_EMPTY", 6},
      {"zentrovalis.pb.Instrumentation.ExpressionNode.Type", 19, "ENTITY", 128},
      {"zentrovalis.pb.Instrumentation.Segments.Type", 3, "FIRST", 1},
      {"zentrovalis.pb.Config.MatchCondition.Type", 5, "GENERIC", 100},
      {"zentrovalis.pb.Config.Action.Type", 3, "GENERIC", 50},
      {"zentrovalis.pb.Config.NamingSchemeType", 11, "DEFAULT", 100},
      {"zentrovalis.pb.Config.Rule.StringProperty", 40, "SPRING_BEAN_METHOD_MATCH", 124},
      {"CommonModel.TagType", 4, "USER_DEFINED", 3},
      {"zentrovalis.pb.Agent.Objects.ApplicationDiagnosticDataType", 14, "VIRTUAL_PAGE", 14},
      {"zentrovalis.pb.Agent.EventType", 6, "AGENT_METRIC_REG_LIMIT_REACHED", 5},
      {"zentrovalis.pb.Agent.EventNotificationSeverity", 3, "WARN", 2},
      {"EntityTypeEnum.EntityType", 122, "DASHBOARD_V4", 122},
      {"LevelEnum.Level", 7, "ERROR", 5},
      {"MachineAffectedEntities.MachineAffectedEntityType", 1, "SPECITIC", 0},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.enumeration);
    const pb::EnumDescriptor* enumeration = pool().FindEnumTypeByName(c.enumeration);
    ASSERT_NE(nullptr, enumeration);
    EXPECT_EQ(c.count, enumeration->value_count());
    // Searched within the enumeration because value names repeat: GENERIC is 100 in
    // MatchCondition.Type and 50 in Action.Type.
    const pb::EnumValueDescriptor* value = enumeration->FindValueByName(c.name);
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(c.number, value->number());
  }
}

}  // namespace
