/*
 * Checks the helpers that write, parse, print and compare protobuf messages and look up
 * enumeration names. Small builders put wire bytes together field by field without the generated
 * classes, so a wrong field number in a schema shows up as a byte difference instead of cancelling
 * out in a round trip. In the table-driven tests a factory makes a fresh message for each row, the
 * helper runs on it, and the result is held against the row, whose label goes into the failure
 * trace. The tests keep no data between them, so their order does not matter.
 */
#include "agent/protobuf_util.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "AppAgentTopSummaryStats.pb.h"
#include "BackendIdentity.pb.h"
#include "Common.pb.h"
#include "Config.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "Instrumentation.pb.h"
#include "ProtocolBufferPayload.pb.h"
#include "ProtocolBufferPrimitives.pb.h"
#include "TransactionMonitor.pb.h"
#include "platform-common.pb.h"
#include "rest-api.pb.h"

namespace zent {
namespace agent {
namespace {

namespace pb = google::protobuf;
namespace agentpb = zentrovalis::pb::Agent;
namespace dto = com::corvanthine::ee::dto::pb;
namespace req = com::corvanthine::ee::rest::controller::proto::request;
namespace instr = zentrovalis::pb::Instrumentation;
namespace config = zentrovalis::pb::Config;

// --- wire-format builders, so the byte tables read as field trees ---------

std::string varint(std::uint64_t value) {
  // Base-128 encoding, lowest seven bits first, with the top bit set on each byte but the last.
  // For 300 the loop emits AC and leaves 2, giving AC 02. Zero skips the loop and still yields one
  // byte, 00.
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}
// A varint field.
std::string vi(int field, std::uint64_t value) { return varint(static_cast<std::uint64_t>(field) << 3) + varint(value); }
// A length-delimited field.
std::string ld(int field, const std::string& bytes) {
  // The low three bits of the tag hold wire type 2, and the tag is itself a varint: field 50 gives
  // 50 * 8 + 2 = 402, written 92 03. Empty `bytes` still produce a tag and a zero length, which on
  // the wire is a present but empty submessage, not an absent one.
  return varint((static_cast<std::uint64_t>(field) << 3) | 2) + varint(bytes.size()) + bytes;
}

// Turns the hexadecimal notation of the tables into bytes. Spaces may stand between pairs but not
// inside one, since two characters are taken at a time from the first digit.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    // Skips the second digit of the pair; the loop's own increment then moves past the first.
    ++i;
  }
  return out;
}

// Writes upper-case digits with one space between bytes. The serialising test compares this text
// directly with its table, so the byte strings there must follow the same spelling.
std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 80 up would be negative and `c >> 4`
  // would index before the start of kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

using MessagePtr = std::unique_ptr<pb::Message>;
// T has to be named at the call because it cannot be deduced from a lambda; the callers' `auto& m`
// then becomes T&. The result is held as a pb::Message, so messages of different types fit in one
// table.
template <typename T>
MessagePtr make(const std::function<void(T&)>& fill) {
  auto message = std::make_unique<T>();
  fill(*message);
  return message;
}

// --- serialising ----------------------------------------------------------

struct EncodingCase {
  const char* what;
  // Called inside the loop, so a row's message lives only while that row is checked.
  std::function<MessagePtr()> build;
  const char* bytes;  // hexadecimal
};

// Pins field numbers, wire types and field order, as a peer reading these bytes depends on all
// three. It also covers messages with missing required fields, which the helpers must write
// without complaint.
TEST(ProtobufUtil, SerialisesSmallMessagesToTheirExactBytes) {
  // The first byte of a row shows the field number: 62 is 12 * 8 + 2 and 6A is 13 * 8 + 2, so
  // field 12 precedes field 13 although the event row sets them the other way round. Minus one is
  // sign-extended to 64 bits, which takes nine groups of seven bits and one more bit, hence nine
  // FF bytes and a final 01.
  const EncodingCase cases[] = {
      {"name/value pair: fields 2 and 3, no field 1",
       [] {
         return make<zentrovalis::pb::Common::NameValuePair>([](auto& m) {
           m.set_name("a");
           m.set_value("b");
         });
       },
       "12 01 61 1A 01 62"},
      {"metric with only its id", [] { return make<agentpb::Metric>([](auto& m) { m.set_metricid(5); }); }, "08 05"},
      {"event detail value: a serialised StringPB",
       [] { return make<req::StringPB>([](auto& m) { m.set_entry("y"); }); }, "0A 01 79"},
      {"event detail entry",
       [] {
         return make<req::Entries_Entry>([](auto& m) {
           req::StringPB value;
           value.set_entry("y");
           m.set_key("x");
           m.set_value(value.SerializeAsString());
         });
       },
       "0A 01 78 12 03 0A 01 79"},
      {"top summary statistics item starts at field 2",
       [] { return make<dto::TopSummaryStatsItem>([](auto& m) { m.set_id(7); }); }, "10 07"},
      {"process call element data starts at field 1",
       [] { return make<dto::ProcCallElementBTData>([](auto& m) { m.set_btid(7); }); }, "08 07"},
      {"process snapshot calls start at field 2",
       [] { return make<dto::ProcessSnapshotBTCalls>([](auto& m) { m.set_btid(7); }); }, "10 07"},
      {"call element starts at field 3",
       [] { return make<dto::CallElement>([](auto& m) { m.set_type("x"); }); }, "1A 01 78"},
      {"leaf call element wrapper: minus one as a ten-byte varint",
       [] { return make<dto::DotnetCallElementWrapper>([](auto& m) { m.set_numofchildren(-1); }); },
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"metric data request without account key has no field 10",
       [] {
         return make<agentpb::MetricDataRequest>([](auto& m) {
           m.set_nodeid(1);
           m.set_skewadjustedtimestamp(2);
         });
       },
       "10 01 18 02"},
      {"event: field 13 declared second goes after field 12",
       [] {
         return make<dto::AgentEventData>([](auto& m) {
           m.set_notificationseverity("W");
           m.mutable_triggeredentity()->set_entityid(1);
         });
       },
       "62 02 18 01 6A 01 57"},
      {"re-register ticket: field 10 after field 9",
       [] {
         return make<dto::ReregisterNodeTicket>([](auto& m) {
           m.set_nodeuniquelocalid("u");
           m.set_newnodename("n");
         });
       },
       "4A 01 6E 52 01 75"},
      {"repeated scalars are not packed",
       [] {
         return make<req::LongList>([](auto& m) {
           m.add_int64list(1);
           m.add_int64list(2);
         });
       },
       "10 01 10 02"},
      // Messages lacking a required field go out without it.
      {"metric without its required id", [] { return make<agentpb::Metric>([](auto& m) { m.set_sum(3); }); }, "10 03"},
      {"registration request without its required node id",
       [] { return make<agentpb::Objects::RegistrationRequest>([](auto&) {}); }, ""},
      {"top summary statistics request without its required list",
       [] { return make<agentpb::TopSummaryStatsRequest>([](auto& m) { m.set_nodeid(1); }); }, "08 01"},
      {"class match without its required condition",
       [] { return make<instr::ClassMatch>([](auto& m) { m.set_type(instr::ClassMatch::HAS_ANNOTATION); }); },
       "08 04"},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.what);
    const MessagePtr message = c.build();
    const std::string expected = unhex(c.bytes);

    // Text already in the target shows that the helper replaces the string's content and does not
    // append to it.
    std::string text = "stale";
    ASSERT_TRUE(serializeToString(*message, text));
    EXPECT_EQ(c.bytes, hex(text));

    // Stops the test on a mismatch, because the buffer below is dimensioned from the expected
    // size.
    ASSERT_EQ(expected.size(), serializedSize(*message));
    // The extra byte is a guard: it must still hold 55 after the write. It also keeps the buffer
    // non-empty for messages that serialise to nothing.
    std::vector<char> buffer(expected.size() + 1, '\x55');
    ASSERT_TRUE(serializeToArray(*message, buffer.data(), expected.size()));
    EXPECT_EQ(expected, std::string(buffer.data(), expected.size()));
    EXPECT_EQ('\x55', buffer[expected.size()]);  // nothing written past the size
    // A buffer one byte too small must be refused. Messages of size zero are left out since
    // `size() - 1` would wrap round to a huge capacity.
    if (!expected.empty()) EXPECT_FALSE(serializeToArray(*message, buffer.data(), expected.size() - 1));
  }
}

// --- parsing --------------------------------------------------------------

// A configuration answer whose naming rule holds an HTTP match on the URI
// with a condition of the given type, deep in the tree.
std::string answerWithUriConditionType(int type) {
  // Built from the inside out, as each ld needs the finished bytes of its content. For type 6 the
  // condition is 08 06 12 02 2F 78, six bytes, so httpMatch becomes 12 06 followed by those six.
  const std::string condition = vi(1, type) + ld(2, "/x");
  const std::string httpMatch = ld(2, condition);
  const std::string matchCondition = vi(1, 0) + ld(2, httpMatch);
  const std::string customRule = ld(50, matchCondition);
  const std::string txMatchRule = vi(1, 1) + ld(3, customRule);
  const std::string rule = ld(50, txMatchRule);
  // Field 2 is the holder's required timestamp. With it in place the condition type is the only
  // thing left that can decide whether the answer parses.
  const std::string holder = ld(1, rule) + vi(2, 1);
  return vi(5, 42) + ld(66, holder);
}

// A backend configuration with the required fields in `present` (1 to 6) and
// the given match condition expressions.
std::string backendConfig(const std::vector<int>& present, const std::string& matchConditions = "") {
  std::string out;
  for (int field : present) {
    // Fields 1 to 3 are written as strings and 4 to 6 as varints; the wrong wire type would leave
    // the declared field unset. Passing {1, 2, 3, 4, 5} therefore gives a configuration that lacks
    // only field 6.
    if (field <= 3) out += ld(field, "v");
    else out += vi(field, 1);
  }
  return out + matchConditions;
}
// Supplies the outer holder's field 2 as well, so that a failure comes from the configuration
// inside.
std::string answerWithBackendConfig(const std::string& config) { return ld(65, ld(1, config) + vi(2, 1)); }

std::string nestedCallElements(int depth) {
  // Starts with the innermost element, 58 01, and wraps it once per step: depth 1 gives 6A 02 58
  // 01. The message being parsed is the outermost level, so `depth` counts the submessages below
  // it.
  std::string bytes = vi(11, 1);
  for (int i = 0; i < depth; ++i) bytes = ld(13, bytes);
  return bytes;
}

// The input is a std::string and not a C string because wire data may contain zero bytes, for
// example from `vi(1, 0)`, and must keep its length.
struct ParseCase {
  const char* what;
  std::function<MessagePtr()> target;
  std::string bytes;
  bool parses;
};

template <typename T>
std::function<MessagePtr()> a() {
  // Hands out a factory, not a message, so each row parses into an instance that nothing else has
  // touched.
  return [] { return std::make_unique<T>(); };
}

TEST(ProtobufUtil, ParsesOnlyWellFormedAndCompleteMessages) {
  // The two comparisons differ only in field 2 of the inner message, the right operand, so the
  // pair of rows using them isolates that one requirement.
  const std::string comparisonWithoutRhs = ld(7, vi(1, 1) + ld(5, ld(1, vi(1, 129))));
  const std::string comparisonComplete = ld(7, vi(1, 1) + ld(5, ld(1, vi(1, 129)) + ld(2, vi(1, 130))));
  // A required field missing at any depth fails the whole answer. Condition type 9 fails the same
  // way: proto2 moves an undeclared enumeration number to the unknown fields, which leaves the
  // required type unset. Among the malformed inputs, 58 is a tag with no value, 1A 05 61 announces
  // five bytes and has one, 1F is field 3 with the non-existent wire type 7, and 1C closes a group
  // never opened. The depths 99 and 101 lie on either side of protobuf's default limit of 100.
  const ParseCase cases[] = {
      {"metric answer", a<agentpb::MetricDataResponse>(), vi(1, 5) + vi(2, 1), true},
      {"metric answer without controller timestamp", a<agentpb::MetricDataResponse>(), vi(2, 1), false},
      {"empty metric answer", a<agentpb::MetricDataResponse>(), "", false},
      {"registered metric with name and id", a<agentpb::MetricRegistrationResponse>(), ld(1, ld(1, "a") + vi(2, 1)),
       true},
      {"one registered metric without id", a<agentpb::MetricRegistrationResponse>(),
       ld(1, ld(1, "b") + vi(2, 2)) + ld(1, ld(1, "a")), false},
      {"condition type 6 deep in a configuration answer", a<agentpb::AgentConfigResponse>(),
       answerWithUriConditionType(6), true},
      {"condition type 9 deep in a configuration answer", a<agentpb::AgentConfigResponse>(),
       answerWithUriConditionType(9), false},
      {"rule holder without last modified timestamp", a<agentpb::AgentConfigResponse>(), ld(66, ""), false},
      {"backend configuration with all six required fields", a<agentpb::AgentConfigResponse>(),
       answerWithBackendConfig(backendConfig({1, 2, 3, 4, 5, 6})), true},
      {"backend configuration without isEnabled", a<agentpb::AgentConfigResponse>(),
       answerWithBackendConfig(backendConfig({1, 2, 3, 4, 5})), false},
      {"comparison without right operand in a backend rule", a<agentpb::AgentConfigResponse>(),
       answerWithBackendConfig(backendConfig({1, 2, 3, 4, 5, 6}, comparisonWithoutRhs)), false},
      {"complete comparison in a backend rule", a<agentpb::AgentConfigResponse>(),
       answerWithBackendConfig(backendConfig({1, 2, 3, 4, 5, 6}, comparisonComplete)), true},
      {"rule summary without account id", a<agentpb::AgentConfigResponse>(),
       ld(66, ld(1, ld(2, ld(1, "i") + ld(2, "t"))) + vi(2, 1)), false},
      {"rule without summary", a<agentpb::AgentConfigResponse>(), ld(66, ld(1, vi(3, 1)) + vi(2, 1)), true},
      {"AND without operands", a<instr::ExpressionNode>(), vi(1, 8) + ld(6, ""), true},
      {"class match without condition", a<instr::ClassMatch>(), vi(1, 1), false},
      {"class match whose condition lacks its type", a<instr::ClassMatch>(), ld(2, ld(2, "x")), false},
      {"diagnostic data registration without name", a<agentpb::Objects::RegistrationResponse>(),
       ld(2, ld(2, vi(1, 3))), false},
      {"truncated varint", a<dto::CallElement>(), unhex("58"), false},
      {"length past the end", a<dto::CallElement>(), unhex("1A 05 61"), false},
      {"invalid wire type", a<dto::CallElement>(), unhex("1F"), false},
      {"end-group tag at the top", a<dto::CallElement>(), unhex("1C"), false},
      {"call elements nested 99 deep", a<dto::CallElement>(), nestedCallElements(99), true},
      {"call elements nested 101 deep", a<dto::CallElement>(), nestedCallElements(101), false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    const MessagePtr message = c.target();
    EXPECT_EQ(c.parses, parseMessage(*message, c.bytes.data(), c.bytes.size()));
    // This matters most where parsing gets far before it fails: the registration answer has a
    // complete first metric ahead of the one without id, and that metric must be gone too.
    if (!c.parses) {
      // Nothing of a failed parse is kept.
      EXPECT_EQ(0u, message->ByteSizeLong());
      EXPECT_EQ(0, message->GetReflection()->GetUnknownFields(*message).field_count());
    }
  }
}

TEST(ProtobufUtil, RuntimeReportsGoToTheCallerNeverToStandardError) {
  // The runtime reports a missing required field on the process's standard
  // error unless told otherwise: inside a service that is the host's stream.
  struct Case {
    const char* what;
    std::string bytes;
    // Chooses between passing a string for the report and passing null; parsing has to fail
    // quietly in both cases.
    bool withReport;
    // Matched as a substring, so the runtime's wording around it may vary.
    const char* report;  // contained in the report
  } cases[] = {
      {"empty metric answer", "", true, "missing required fields: controllerTimestamp"},
      {"answer without controller timestamp", vi(2, 1), true, "MetricDataResponse"},
      {"no report asked for", "", false, ""},
      {"truncated varint", unhex("08"), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agentpb::MetricDataResponse response;
    // Old text in the caller's string must not survive next to the new report.
    std::string report = "left from before";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(parseMessage(response, c.bytes.data(), c.bytes.size(), c.withReport ? &report : nullptr));
    // Ends the capture begun before the parse. gtest permits one stderr capture at a time, so it
    // has to be closed before the next row opens another.
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    if (c.withReport) {
      EXPECT_NE(std::string::npos, report.find(c.report)) << report;
      EXPECT_EQ(std::string::npos, report.find("left from before"));
    }
    EXPECT_LE(report.size(), kMaxRuntimeReportBytes);
  }
  // What the runtime says outside a parse of ours still goes where it went.
  ::testing::internal::CaptureStderr();
  // Logged after all the parses: if a diversion of the runtime's messages outlived parseMessage,
  // this text would be missing from the capture.
  GOOGLE_LOG(ERROR) << "said elsewhere";
  EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("said elsewhere"));
}

TEST(ProtobufUtil, ParsingClearsTheTargetFirst) {
  agentpb::MetricDataResponse response;
  // The bytes parsed below carry only field 1, so a parse that merged into the target would leave
  // this value standing.
  response.set_statusmessage("old");
  const std::string bytes = vi(1, 5);
  ASSERT_TRUE(parseMessage(response, bytes.data(), bytes.size()));
  EXPECT_FALSE(response.has_statusmessage());
  EXPECT_EQ(5, response.controllertimestamp());
}

TEST(ProtobufUtil, RefusesInputLongerThan64MiB) {
  // A BytesPB of exactly 64 MiB on the wire: tag, 4-byte length, payload.
  const std::size_t payload = kMaxParsedMessageBytes - 5;
  // The length needs four varint bytes because the payload lies between 2^21 and 2^28. One tag
  // byte plus four makes the 5 subtracted above, so the total lands exactly on the limit.
  std::string bytes = ld(1, std::string(payload, 'z'));
  // Guards that arithmetic: with a different limit the length could take another number of bytes
  // and the test would miss the boundary.
  ASSERT_EQ(kMaxParsedMessageBytes, bytes.size());
  req::BytesPB message;
  EXPECT_TRUE(parseMessage(message, bytes.data(), bytes.size()));
  EXPECT_EQ(payload, message.entry().size());

  // One payload byte more keeps the length at four bytes, so the input is exactly one byte over
  // the limit.
  bytes = ld(1, std::string(payload + 1, 'z'));
  EXPECT_FALSE(parseMessage(message, bytes.data(), bytes.size()));
  // The target still held the entry of the first parse, so this shows that a refusal on length
  // clears it as well.
  EXPECT_FALSE(message.has_entry());
}

// --- unknown fields ---------------------------------------------------------

TEST(ProtobufUtil, KeepsUnknownFieldsAndWritesThemBack) {
  // Naming rules in the configuration answer's undeclared field 1001.
  config::RuleArr rules;
  config::Rule* rule = rules.add_rules();
  rule->set_enabled(true);
  rule->set_priority(3);
  const std::string ruleBytes = rules.SerializeAsString();

  struct UnknownCase {
    const char* what;
    std::function<MessagePtr()> target;
    std::string bytes;
    int unknownNumber;
  };
  // The unknown field stands last in each row because the runtime writes unknown fields after the
  // declared ones, and the round trip is compared byte for byte. That is why field 3 precedes
  // field 1 in the expression node: type 11 is not declared, so field 1 counts as unknown.
  const UnknownCase cases[] = {
      {"configuration answer field 1001", a<agentpb::AgentConfigResponse>(), vi(5, 42) + ld(1001, ruleBytes), 1001},
      {"class match field 150 (extension range, no extension)", a<instr::ClassMatch>(),
       vi(1, 2) + ld(2, vi(1, 0)) + vi(150, 77), 150},
      {"expression node type 11 (no such value)", a<instr::ExpressionNode>(), ld(3, "s") + vi(1, 11), 1},
  };
  for (const UnknownCase& c : cases) {
    SCOPED_TRACE(c.what);
    const MessagePtr message = c.target();
    ASSERT_TRUE(parseMessage(*message, c.bytes.data(), c.bytes.size()));
    const pb::UnknownFieldSet& unknown = message->GetReflection()->GetUnknownFields(*message);
    // Exactly one is required before `field(0)` is read, and it shows that the declared fields did
    // not end up here too.
    ASSERT_EQ(1, unknown.field_count());
    EXPECT_EQ(c.unknownNumber, unknown.field(0).number());
    std::string written;
    ASSERT_TRUE(serializeToString(*message, written));
    EXPECT_EQ(hex(c.bytes), hex(written));
  }

  // The second half reads the rules back out of the undeclared field, by parsing its payload as a
  // message of its own.
  agentpb::AgentConfigResponse answer;
  const std::string bytes = ld(1001, ruleBytes);
  ASSERT_TRUE(parseMessage(answer, bytes.data(), bytes.size()));
  // This reference points into `answer`, which must stay alive and unchanged while the payload is
  // in use.
  const pb::UnknownField& field = answer.GetReflection()->GetUnknownFields(answer).field(0);
  // `length_delimited()` may be called only on a field of this type, so the test stops here on any
  // other.
  ASSERT_EQ(pb::UnknownField::TYPE_LENGTH_DELIMITED, field.type());
  config::RuleArr parsed;
  ASSERT_TRUE(parseMessage(parsed, field.length_delimited().data(), field.length_delimited().size()));
  EXPECT_TRUE(messagesEqual(rules, parsed));

  // An undeclared enumeration number leaves the field at its default.
  instr::ExpressionNode node;
  const std::string nodeBytes = vi(1, 11);
  ASSERT_TRUE(parseMessage(node, nodeBytes.data(), nodeBytes.size()));
  // The getter alone cannot tell an undeclared number from a real STRING; only `has_type()` or the
  // unknown fields show the difference.
  EXPECT_FALSE(node.has_type());
  EXPECT_EQ(instr::ExpressionNode::STRING, node.type());
}

// --- rendering ----------------------------------------------------------------

TEST(ProtobufUtil, RendersMultiLineAndSingleLineText) {
  agentpb::UnRegisteredBackendIdentifier backend;
  backend.set_exitpointtype("HTTP");
  zentrovalis::pb::Common::NameValuePair* property = backend.add_properties();
  property->set_name("HOST");
  property->set_value("h");
  EXPECT_EQ(
      "exitPointType: \"HTTP\"\n"
      "properties {\n"
      "  name: \"HOST\"\n"
      "  value: \"h\"\n"
      "}\n",
      renderMessage(backend));
  // Line breaks and indentation shrink to single spaces, with none left at the end.
  EXPECT_EQ("exitPointType: \"HTTP\" properties { name: \"HOST\" value: \"h\" }", renderMessageSingleLine(backend));

  dto::HttpErrorReturnCode rule;
  rule.set_lowerbound(500);
  EXPECT_EQ("lowerBound: 500", renderMessageSingleLine(rule));

  dto::RequestSegmentData segment;
  segment.set_url("/u");
  // The text uses the field name as the schema spells it, URL, although the generated setter is in
  // lower case.
  EXPECT_EQ("URL: \"/u\"\n", renderMessage(segment));

  // Unset required fields do not stop rendering; a message with nothing set simply gives no text.
  EXPECT_EQ("", renderMessage(agentpb::MetricDataResponse()));
  EXPECT_EQ("", renderMessageSingleLine(agentpb::MetricDataResponse()));
}

TEST(ProtobufUtil, RenderingNeverShowsTheAccountKeyOrAPassword) {
  const std::string secret = "s3cr3t-KEY";
  // Covers the key at the top level of several message types, inside a repeated submessage, and a
  // password field, so masking must reach nested messages and more than one field name.
  const std::function<MessagePtr()> cases[] = {
      [&] { return make<agentpb::AgentConfigRequest>([&](auto& m) { m.set_accountkey(secret); m.set_nodeid(4); }); },
      [&] { return make<agentpb::AgentConfigResponse>([&](auto& m) { m.set_accountkey(secret); m.set_machineid(9); }); },
      [&] { return make<agentpb::MetricDataRequest>([&](auto& m) { m.set_accountkey(secret); }); },
      [&] { return make<agentpb::MetricRegistrationRequest>([&](auto& m) { m.set_accountkey(secret); }); },
      [&] { return make<agentpb::SnapshotDataRequest>([&](auto& m) { m.set_accountkey(secret); }); },
      [&] { return make<agentpb::EventDataRequest>([&](auto& m) { m.set_accountkey(secret); }); },
      [&] {
        return make<agentpb::Objects::RegistrationRequest>([&](auto& m) {
          m.set_accountkey(secret);
          m.add_unregisteredmetadatakeys()->set_accountkey(secret);  // nested and repeated
          m.add_unregisteredmetadatakeys()->set_accountkey("");
        });
      },
      [&] { return make<::User>([&](auto& m) { m.set_password(secret); }); },
  };
  for (const auto& build : cases) {
    const MessagePtr message = build();
    SCOPED_TRACE(message->GetTypeName());
    const std::string multi = renderMessage(*message);
    const std::string single = renderMessageSingleLine(*message);
    // Both conditions are needed: the secret must be absent, and the mask must be present, so
    // dropping the field from the text would not pass.
    for (const std::string& text : {multi, single}) {
      EXPECT_EQ(std::string::npos, text.find(secret)) << text;
      EXPECT_NE(std::string::npos, text.find(": \"****\"")) << text;
    }
    EXPECT_EQ(std::string::npos, single.find('\n'));
    // Calling `back()` on an empty string is undefined, so an empty rendering ends the test first.
    ASSERT_FALSE(single.empty());
    EXPECT_NE(' ', single.back());
    // The message itself keeps the key.
    std::string bytes;
    // Masking belongs to the text alone. If rendering altered the message, the key would be
    // missing from what is sent afterwards.
    ASSERT_TRUE(serializeToString(*message, bytes));
    EXPECT_NE(std::string::npos, bytes.find(secret));
  }
  agentpb::AgentConfigRequest request;
  request.set_accountkey(secret);
  request.set_nodeid(4);
  // Fields appear in order of their numbers, not in the order they were set: the key is set first
  // and printed last.
  EXPECT_EQ("nodeId: 4 accountKey: \"****\"", renderMessageSingleLine(request));
}

// --- enumerations and equality -----------------------------------------------

TEST(ProtobufUtil, NamesEnumerationValuesByNumberAndNumbersByName) {
  struct NameCase {
    const pb::EnumDescriptor* enumeration;
    int number;
    const char* name;  // "" when the enumeration lacks the number
  };
  // Includes numbers past the end and in a gap of an enumeration, and a null descriptor, which
  // must count as having no values.
  const NameCase cases[] = {
      {::EntityTypeEnum_EntityType_descriptor(), 18, "ERROR"},
      {::EntityTypeEnum_EntityType_descriptor(), 25, "VORNE_CONFIGURATION"},
      {::EntityTypeEnum_EntityType_descriptor(), 122, "DASHBOARD_V4"},
      {::EntityTypeEnum_EntityType_descriptor(), 123, ""},
      {::EntityTypeEnum_EntityType_descriptor(), 100, ""},
      {::LevelEnum_Level_descriptor(), 5, "ERROR"},
      {agentpb::EventNotificationSeverity_descriptor(), 2, "WARN"},
      {agentpb::EventType_descriptor(), 2, "AGENT_EVENT"},
      {agentpb::EventType_descriptor(), 0, ""},
      {agentpb::Objects::ApplicationDiagnosticDataType_descriptor(), 6, "STACK_TRACE"},
      {config::HttpMethod_descriptor(), 1, "POST"},
      {nullptr, 0, ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.enumeration ? c.enumeration->full_name() : "none") + " " + std::to_string(c.number));
    EXPECT_EQ(c.name, enumValueName(c.enumeration, c.number));
    // A marker that no row uses. A failed lookup has to leave the caller's number untouched, so it
    // must still be -7 afterwards.
    int number = -7;
    // Checks the reverse direction from the same row: a row with a name must lead back to its
    // number, one without must be refused.
    EXPECT_EQ(*c.name != '\0', enumValueNumber(c.enumeration, c.name, number));
    EXPECT_EQ(*c.name != '\0' ? c.number : -7, number);
  }
  int number = -7;
  // Names match by exact case: AGENT_EVENT exists in this enumeration, its lower-case form does
  // not.
  EXPECT_FALSE(enumValueNumber(agentpb::EventType_descriptor(), "agent_event", number));
  EXPECT_EQ(-7, number);
}

TEST(ProtobufUtil, ComparesMessagesWithTheDifferencer) {
  // Two match strings are added so that a row can swap them and test whether order counts.
  zentrovalis::pb::Common::StringMatchCondition base;
  base.set_type(zentrovalis::pb::Common::StringMatchCondition::STARTS_WITH);
  base.add_matchstrings("a");
  base.add_matchstrings("b");

  struct EqualityCase {
    const char* what;
    std::function<void(zentrovalis::pb::Common::StringMatchCondition&)> change;
    bool equal;
  };
  // Equality is strict. Setting isNot to its default leaves the value as it was but makes the
  // field present, and that alone makes the messages differ; so do the order of repeated strings
  // and an unknown field.
  const EqualityCase cases[] = {
      {"a copy", [](auto&) {}, true},
      {"another type", [](auto& m) { m.set_type(zentrovalis::pb::Common::StringMatchCondition::ENDS_WITH); }, false},
      {"negated", [](auto& m) { m.set_isnot(true); }, false},
      {"isNot set to its default", [](auto& m) { m.set_isnot(false); }, false},
      {"strings in another order", [](auto& m) { m.mutable_matchstrings()->SwapElements(0, 1); }, false},
      {"an unknown field", [](auto& m) { m.mutable_unknown_fields()->AddVarint(40, 1); }, false},
  };
  for (const EqualityCase& c : cases) {
    SCOPED_TRACE(c.what);
    zentrovalis::pb::Common::StringMatchCondition other(base);
    c.change(other);
    EXPECT_EQ(c.equal, messagesEqual(base, other));
    // Repeated with the arguments swapped, since a field present only in the second message must
    // count just as much as one present only in the first.
    EXPECT_EQ(c.equal, messagesEqual(other, base));
  }
  // Messages of different types are unequal, so a caller need not compare descriptors first.
  EXPECT_FALSE(messagesEqual(base, zentrovalis::pb::Common::NameValuePair()));
}

}  // namespace
}  // namespace agent
}  // namespace zent
