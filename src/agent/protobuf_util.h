#pragma once

// Small helpers around the controller messages: serialising request bodies,
// parsing answers, rendering messages for the logs with the account key
// masked, enumeration names and message equality.
//
// Generated headers stay out of here: callers pass any generated message as a
// google::protobuf::Message and any generated enumeration through its
// descriptor (for example zentrovalis::pb::Agent::EventType_descriptor()).

#include <cstddef>
#include <string>

namespace google {
namespace protobuf {
class Message;
class EnumDescriptor;
}  // namespace protobuf
}  // namespace google

namespace zent {
namespace agent {

// Longest input parseMessage accepts: 64 MiB.
constexpr std::size_t kMaxParsedMessageBytes = 64u * 1024u * 1024u;

// Text that stands for a masked value (the account key) in rendered messages.
extern const char kMaskedValue[];  // "****"

// Number of bytes serializeToArray writes for the message as it is now.
std::size_t serializedSize(const google::protobuf::Message& message);

// Writes the message in the wire format into buffer, which holds size bytes;
// exactly serializedSize(message) bytes are written. Required fields are not
// checked: a message missing one goes out without it. Returns false, writing
// nothing useful, when the buffer is too small or the message exceeds 2 GiB.
bool serializeToArray(const google::protobuf::Message& message, char* buffer, std::size_t size);

// Serialises the message into out (replacing its content), required fields
// unchecked. Returns false, leaving out empty, beyond 2 GiB minus one byte.
bool serializeToString(const google::protobuf::Message& message, std::string& out);

// Parses the whole byte range into message, which is cleared first. Succeeds
// only when the range is well-formed, no longer than kMaxParsedMessageBytes,
// nested at most 100 levels deep and every required field is present at every
// level; otherwise returns false and leaves the message empty. Fields the
// schema does not declare are kept and written again on serialising. What
// the runtime reports while parsing (missing required fields) never reaches
// the process's standard error: it goes to runtimeReport when one is given
// (replacing its content; at most kMaxRuntimeReportBytes), else nowhere.
constexpr std::size_t kMaxRuntimeReportBytes = 1024;
bool parseMessage(google::protobuf::Message& message, const char* data, std::size_t size,
                  std::string* runtimeReport = nullptr);

// Multi-line text form: one field a line, nested messages in braces, ending
// with a newline (empty for an empty message). Every field named "accountKey"
// or "password" prints as "****".
std::string renderMessage(const google::protobuf::Message& message);

// The same text on one line, without a trailing blank; masked alike.
std::string renderMessageSingleLine(const google::protobuf::Message& message);

// Name of the enumeration value with this number; empty text when the
// enumeration has no such value (or no enumeration is given).
const std::string& enumValueName(const google::protobuf::EnumDescriptor* enumeration, int number);

// Number of the enumeration value with this name. Returns false, leaving
// number alone, when there is none.
bool enumValueNumber(const google::protobuf::EnumDescriptor* enumeration, const std::string& name, int& number);

// Field-by-field equality with the runtime's message differencer in its
// default settings (presence, repeated order and unknown fields count).
// Messages of different types are never equal.
bool messagesEqual(const google::protobuf::Message& a, const google::protobuf::Message& b);

}  // namespace agent
}  // namespace zent
