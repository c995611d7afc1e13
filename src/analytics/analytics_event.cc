#include "analytics/analytics_event.h"

#include <json/writer.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zent {
namespace agent {
namespace {

// A byte that a JSON string cannot hold as it is, or that JsonCpp writes as
// an escape (everything beyond ASCII).
bool needsEscape(unsigned char c) { return c < 0x20 || c > 0x7F || c == '"' || c == '\\'; }

// Whether one of the eight bytes of `word` may needsEscape(): never false
// when one does (true may also come of a byte after one that does).
bool mayNeedEscape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto hasByteBelow = [](std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHighs; };
  return ((word & kHighs) | hasByteBelow(word, 0x20) | hasByteBelow(word ^ (kOnes * '"'), 1) |
          hasByteBelow(word ^ (kOnes * '\\'), 1)) != 0;
}

// The first byte from `at` on that needsEscape(), or `end`. Eight bytes at a
// time while none of them can be one, then byte by byte.
const char* firstToEscape(const char* at, const char* end) {
  while (end - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if (mayNeedEscape(word)) break;
    at += 8;
  }
  while (at != end && !needsEscape(static_cast<unsigned char>(*at))) ++at;
  return at;
}

// Copies the bytes of `text` up to the first that needsEscape() to `out`, and
// returns how many it copied (`size` when none needs it). May write up to
// `size` bytes to `out` whatever it returns.
std::size_t copyPlain(char* out, const char* text, std::size_t size) {
#if defined(__SSE2__)
  if (size >= 16) {
    // Sixteen bytes at a time, the last sixteen overlapping those before
    // them. A signed compare below 0x20 also takes every byte from 0x80 on.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    std::size_t done = 0;
    for (;;) {
      const std::size_t at = std::min(done, size - 16);
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
      const __m128i found = _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), bytes);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(found));
      if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
      done = at + 16;
      if (done == size) return size;
    }
  }
#endif
  // A short text as two words that overlap, tested and copied whole.
  if (size >= 8 && size < 16) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, text, 8);
    std::memcpy(&tail, text + size - 8, 8);
    if (!mayNeedEscape(head) && !mayNeedEscape(tail)) {
      std::memcpy(out, &head, 8);
      std::memcpy(out + size - 8, &tail, 8);
      return size;
    }
  } else if (size >= 4 && size < 8) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, text, 4);
    std::memcpy(&tail, text + size - 4, 4);
    if (!mayNeedEscape(head | static_cast<std::uint64_t>(tail) << 32)) {
      std::memcpy(out, &head, 4);
      std::memcpy(out + size - 4, &tail, 4);
      return size;
    }
  }
  const char* const end = text + size;
  const char* const stop = firstToEscape(text, end);
  const std::size_t plain = static_cast<std::size_t>(stop - text);
  std::memcpy(out, text, plain);
  return plain;
}

// The code point of the sequence at `at` as JsonCpp reads it: the lead byte
// alone decides the length, continuation bytes are not checked, a sequence
// cut short by the end is U+FFFD without being consumed, and an overlong form
// or a surrogate is U+FFFD. Moves `at` to the last byte read.
unsigned codePointAt(const char*& at, const char* end) {
  constexpr unsigned kReplacement = 0xFFFD;
  const unsigned lead = static_cast<unsigned char>(*at);
  const auto next = [&at](int i) { return static_cast<unsigned>(static_cast<unsigned char>(at[i])) & 0x3F; };
  if (lead < 0x80) return lead;
  if (lead < 0xE0) {
    if (end - at < 2) return kReplacement;
    const unsigned code = ((lead & 0x1F) << 6) | next(1);
    at += 1;
    return code < 0x80 ? kReplacement : code;
  }
  if (lead < 0xF0) {
    if (end - at < 3) return kReplacement;
    const unsigned code = ((lead & 0x0F) << 12) | (next(1) << 6) | next(2);
    at += 2;
    if (code >= 0xD800 && code <= 0xDFFF) return kReplacement;
    return code < 0x800 ? kReplacement : code;
  }
  if (lead < 0xF8) {
    if (end - at < 4) return kReplacement;
    const unsigned code = ((lead & 0x07) << 18) | (next(1) << 12) | (next(2) << 6) | next(3);
    at += 3;
    return code < 0x10000 ? kReplacement : code;
  }
  return kReplacement;
}

// "\\u" and four lower-case hex digits of the low 16 bits.
char* putEscape16(char* at, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  at[0] = '\\';
  at[1] = 'u';
  at[2] = kHex[(code >> 12) & 0xF];
  at[3] = kHex[(code >> 8) & 0xF];
  at[4] = kHex[(code >> 4) & 0xF];
  at[5] = kHex[code & 0xF];
  return at + 6;
}

// The escaped form of `text`: at most six bytes per byte of text.
char* putEscaped(char* out, std::string_view text) {
  const char* const end = text.data() + text.size();
  for (const char* at = text.data(); at != end; ++at) {
    char named = 0;
    switch (*at) {
      case '"': named = '"'; break;
      case '\\': named = '\\'; break;
      case '\b': named = 'b'; break;
      case '\f': named = 'f'; break;
      case '\n': named = 'n'; break;
      case '\r': named = 'r'; break;
      case '\t': named = 't'; break;
      default: break;
    }
    if (named != 0) {
      *out++ = '\\';
      *out++ = named;
      continue;
    }
    unsigned code = codePointAt(at, end);
    if (code < 0x20) {
      out = putEscape16(out, code);
    } else if (code < 0x80) {
      *out++ = static_cast<char>(code);
    } else if (code < 0x10000) {
      out = putEscape16(out, code);
    } else {
      // A multi-byte sequence of four bytes gives twelve.
      code -= 0x10000;
      out = putEscape16(out, 0xD800 + ((code >> 10) & 0x3FF));
      out = putEscape16(out, 0xDC00 + (code & 0x3FF));
    }
  }
  return out;
}

bool writtenAsNull(const std::string& text) {
  switch (text.size()) {
    case 0: return true;
    case 4: return std::memcmp(text.data(), "null", 4) == 0;
    case 9: return std::memcmp(text.data(), "undefined", 9) == 0;
    default: return false;
  }
}

// The styled layout: every member and array element on a line of its own,
// indented three spaces per level; an object or array opens on the line of
// its member.
//
// Writes into the buffer from a position on, through a raw cursor, over
// whatever the buffer holds there: each piece first makes room for its
// largest form, growing the buffer's size when needed. The caller cuts the
// buffer to `written()` or copies that much out.
class StyledText {
 public:
  StyledText(std::string& buffer, std::size_t from) : out_(buffer) {
    if (out_.size() < from + kInitialRoom) grow(from + kInitialRoom);
    at_ = out_.data() + from;
    end_ = out_.data() + out_.size();
  }
  StyledText(const StyledText&) = delete;
  StyledText& operator=(const StyledText&) = delete;

  void openObject() { open('{'); }
  void closeObject() { close('}'); }
  void openArray() { open('['); }
  void closeArray() { close(']'); }

  // The next member's name (a fixed name: plain ASCII), copied with its
  // length known at compile time.
  template <std::size_t N>
  void name(const char (&fixed)[N]) {
    constexpr std::size_t length = N - 1;
    lineForNext(length + 5);
    // Through a local cursor: a store through the member would make every
    // later use reload it.
    char* at = at_;
    *at = '"';
    std::memcpy(at + 1, fixed, length);
    std::memcpy(at + 1 + length, "\" : ", 4);
    at_ = at + length + 5;
  }
  // The name of a map or user-data entry: written as a C string.
  void outsideName(const std::string& name) {
    const std::size_t length = std::strlen(name.c_str());
    lineForNext(quotedRoom(length) + 3);
    putQuoted(std::string_view(name.data(), length));
    std::memcpy(at_, " : ", 3);
    at_ += 3;
  }
  // The next array element starts here.
  void element() { lineForNext(0); }
  // A fixed piece of the layout, written as it is: the line breaks,
  // indentation, separators and names between two values.
  template <std::size_t N>
  void raw(const char (&fixed)[N]) {
    constexpr std::size_t length = N - 1;
    room(length);
    std::memcpy(at_, fixed, length);
    at_ += length;
  }
  // Goes on member by member inside an object that raw() pieces opened at
  // `depth` and wrote `first` members into already.
  void resume(int depth, bool first) {
    depth_ = depth;
    first_ = first;
  }
  // The line end after the event's closing brace.
  void lineEnd() { literal("\n"); }
  // Text written earlier by the same calls, copied as it is.
  void copy(std::string_view written) { literal(written); }
  // Where the text written so far ends.
  std::size_t written() const { return static_cast<std::size_t>(at_ - out_.data()); }

  void text(const std::string& value) {
    if (writtenAsNull(value)) {
      literal("null");
    } else {
      string(value);
    }
  }
  void string(const std::string& value) {
    room(quotedRoom(value.size()));
    putQuoted(value);
  }
  void boolean(bool value) { literal(value ? std::string_view("true") : std::string_view("false")); }
  template <typename Integer>
  void integer(Integer value) {
    room(24);
    at_ = std::to_chars(at_, end_, value).ptr;
  }
  // Reals take JsonCpp's own number text (17 significant digits, ".0" for a
  // whole number, "null" and ±1e+9999 for what JSON cannot hold).
  void real(double value) { literal(Json::valueToString(value)); }

 private:
  static constexpr std::size_t kInitialRoom = 4096;
  static constexpr int kMaxDepth = 8;

  static std::size_t quotedRoom(std::size_t length) { return 6 * length + 2; }

  // At least `bytes` writable bytes from the cursor on.
  void room(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - at_) >= bytes) return;
    const std::size_t written = static_cast<std::size_t>(at_ - out_.data());
    grow(written + bytes);
    at_ = out_.data() + written;
    end_ = out_.data() + out_.size();
  }
  // A size of at least `size`: doubled while small, then a step at a time,
  // so that a long buffer (a batch) is never filled far beyond its text.
  void grow(std::size_t size) {
    out_.resize(std::max(size, out_.size() + std::min(out_.size(), kAnalyticsEventGrowStep)));
  }
  void literal(std::string_view text) {
    room(text.size());
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  // Needs room for quotedRoom(text.size()).
  void putQuoted(std::string_view text) {
    char* at = at_;
    *at++ = '"';
    const std::size_t plain = copyPlain(at, text.data(), text.size());
    at += plain;
    if (plain != text.size()) at = putEscaped(at, text.substr(plain));
    *at++ = '"';
    at_ = at;
  }
  void open(char bracket) {
    room(1);
    *at_++ = bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    first_ = false;
    room(2 + 3 * kMaxDepth);
    char* at = newLine(at_);
    *at = bracket;
    at_ = at + 1;
  }
  // The comma after the previous member or element and the next line, with
  // room for `more` bytes after them.
  void lineForNext(std::size_t more) {
    room(2 + 3 * kMaxDepth + more);
    char* at = at_;
    if (!first_) *at++ = ',';
    first_ = false;
    at_ = newLine(at);
  }
  // The line end and the indentation at `at`; returns where they end.
  char* newLine(char* at) const {
    static constexpr char kSpaces[] = "                        ";
    static_assert(sizeof kSpaces - 1 >= 3 * kMaxDepth, "room for the deepest level");
    const std::size_t indent = 3 * static_cast<std::size_t>(depth_);
    *at = '\n';
    // The deepest indentation is copied whatever the depth (the room for it
    // was made): a copy of fixed length.
    std::memcpy(at + 1, kSpaces, 3 * kMaxDepth);
    return at + 1 + indent;
  }

  std::string& out_;
  char* at_ = nullptr;
  char* end_ = nullptr;
  int depth_ = 0;
  bool first_ = true;
};

template <std::size_t N>
void writeNameValues(StyledText& out, const char (&member)[N], const AnalyticsNameValues& values) {
  if (values.empty()) return;
  out.name(member);
  out.openObject();
  for (const auto& entry : values) {
    out.outsideName(entry.first);
    out.text(entry.second);
  }
  out.closeObject();
}

void writeUserDataValue(StyledText& out, const AnalyticsUserDataValue& value) {
  switch (value.kind()) {
    case AnalyticsUserDataValue::Kind::REAL:
      out.real(value.asReal());
      return;
    case AnalyticsUserDataValue::Kind::UNSIGNED:
      out.integer(value.asUnsigned());
      return;
    case AnalyticsUserDataValue::Kind::SIGNED:
      out.integer(value.asSigned());
      return;
    case AnalyticsUserDataValue::Kind::BOOLEAN:
      out.boolean(value.asBoolean());
      return;
    case AnalyticsUserDataValue::Kind::TEXT:
      break;
  }
  out.text(value.asText());
}

void writeErrors(StyledText& out, const std::vector<AnalyticsErrorRecord>& errors) {
  if (errors.empty()) return;
  out.name("errorList");
  out.openArray();
  for (const AnalyticsErrorRecord& error : errors) {
    out.element();
    out.openObject();
    out.name("errorCode");
    out.text(error.errorCode);
    out.name("errorDetail");
    out.text(error.errorDetail);
    out.name("errorType");
    out.text(error.errorType);
    out.closeObject();
  }
  out.closeArray();
}

// The indentation of each level, three spaces per level.
#define ZENT_INDENT_1 "   "
#define ZENT_INDENT_2 ZENT_INDENT_1 ZENT_INDENT_1
#define ZENT_INDENT_3 ZENT_INDENT_2 ZENT_INDENT_1
#define ZENT_INDENT_4 ZENT_INDENT_3 ZENT_INDENT_1
#define ZENT_INDENT_5 ZENT_INDENT_4 ZENT_INDENT_1
#define ZENT_INDENT_6 ZENT_INDENT_5 ZENT_INDENT_1

// Inside a segment (level 3), after one of its members.
void writeExitCalls(StyledText& out, const std::vector<AnalyticsExitCallRecord>& exitCalls) {
  if (exitCalls.empty()) return;
  out.raw(",\n" ZENT_INDENT_3 "\"exitCalls\" : [");
  bool first = true;
  for (const AnalyticsExitCallRecord& exitCall : exitCalls) {
    if (!first) out.raw(",");
    first = false;
    out.raw("\n" ZENT_INDENT_4 "{\n" ZENT_INDENT_5 "\"avgResponseTimeMillis\" : ");
    out.integer(exitCall.avgResponseTimeMillis);
    out.raw(",\n" ZENT_INDENT_5 "\"customExitCallDefinitionId\" : ");
    out.text(exitCall.customExitCallDefinitionId);
    out.raw(",\n" ZENT_INDENT_5 "\"exitCallType\" : ");
    out.text(exitCall.exitCallType);
    out.raw(",\n" ZENT_INDENT_5 "\"isCustomExitCall\" : ");
    out.boolean(exitCall.isCustomExitCall);
    out.raw(",\n" ZENT_INDENT_5 "\"isSynchronous\" : ");
    out.boolean(exitCall.isSynchronous);
    out.raw(",\n" ZENT_INDENT_5 "\"numberOfCalls\" : ");
    out.integer(exitCall.numberOfCalls);
    out.raw(",\n" ZENT_INDENT_5 "\"numberOfErrors\" : ");
    out.integer(exitCall.numberOfErrors);
    out.raw(",\n" ZENT_INDENT_5 "\"toEntity\" : {\n" ZENT_INDENT_6 "\"entityId\" : ");
    out.text(exitCall.entityId);
    out.raw(",\n" ZENT_INDENT_6 "\"entityType\" : ");
    out.text(exitCall.entityType);
    out.raw("\n" ZENT_INDENT_5 "}\n" ZENT_INDENT_4 "}");
  }
  out.raw("\n" ZENT_INDENT_3 "]");
}

// Inside a segment (level 3), after one of its members.
void writeHttpData(StyledText& out, const AnalyticsHttpData& http) {
  out.raw(",\n" ZENT_INDENT_3 "\"httpData\" : {");
  out.resume(4, true);
  writeNameValues(out, "cookies", http.cookies);
  writeNameValues(out, "headers", http.headers);
  writeNameValues(out, "parameters", http.parameters);
  if (http.cookies.empty() && http.headers.empty() && http.parameters.empty()) {
    out.raw("\n" ZENT_INDENT_4 "\"principal\" : ");
  } else {
    out.raw(",\n" ZENT_INDENT_4 "\"principal\" : ");
  }
  out.text(http.principal);
  out.raw(",\n" ZENT_INDENT_4 "\"sessionId\" : ");
  out.text(http.sessionId);
  out.resume(4, false);
  writeNameValues(out, "sessionObjects", http.sessionObjects);
  writeNameValues(out, "uriPathSegments", http.uriPathSegments);
  out.raw(",\n" ZENT_INDENT_4 "\"url\" : ");
  out.text(http.url);
  out.raw("\n" ZENT_INDENT_3 "}");
  out.resume(3, false);
}

void writeUserData(StyledText& out, const AnalyticsUserData& userData) {
  if (userData.empty()) return;
  out.name("userData");
  out.openObject();
  for (const auto& entry : userData) {
    out.outsideName(entry.first);
    writeUserDataValue(out, entry.second);
  }
  out.closeObject();
}

// The pieces of the event around the identity's members (see
// AnalyticsIdentityPieces), written or copied from pieces written before.
void writeIdentityHead(StyledText& text, const AnalyticsIdentityRecord& identity) {
  text.raw("{\n" ZENT_INDENT_1 "\"application\" : ");
  text.text(identity.application);
  text.raw(",\n" ZENT_INDENT_1 "\"applicationId\" : ");
  text.text(identity.applicationId);
  text.raw(",\n" ZENT_INDENT_1 "\"eventTimestamp\" : ");
}
void writeIdentityNode(StyledText& text, const AnalyticsIdentityRecord& identity) {
  text.raw(",\n" ZENT_INDENT_3 "\"node\" : ");
  text.text(identity.node);
  text.raw(",\n" ZENT_INDENT_3 "\"nodeId\" : ");
  text.text(identity.nodeId);
  text.raw(",\n" ZENT_INDENT_3 "\"requestExperience\" : ");
}
void writeIdentityTier(StyledText& text, const AnalyticsIdentityRecord& identity) {
  text.raw(",\n" ZENT_INDENT_3 "\"tier\" : ");
  text.text(identity.tier);
  text.raw(",\n" ZENT_INDENT_3 "\"tierId\" : ");
  text.text(identity.tierId);
  text.raw(",\n" ZENT_INDENT_3 "\"transactionTime\" : ");
}

void writeEvent(const AnalyticsEventSource& source, StyledText& text) {
  const AnalyticsTransactionRecord& transaction = source.transaction;
  const AnalyticsIdentityRecord& identity = source.identity;
  const AnalyticsIdentityPieces* const pieces = source.identityPieces;

  // The members whose layout never changes are written as fixed pieces; the
  // optional and repeated ones go member by member from the level they are
  // at.
  if (pieces != nullptr) {
    text.copy(pieces->head);
  } else {
    writeIdentityHead(text, identity);
  }
  text.string(transaction.timestamp);
  text.raw(",\n" ZENT_INDENT_1 "\"requestGUID\" : ");
  text.text(transaction.requestGUID);
  text.raw(",\n" ZENT_INDENT_1 "\"segments\" : [\n" ZENT_INDENT_2 "{\n" ZENT_INDENT_3 "\"clientRequestGUID\" : ");
  text.text(transaction.clientRequestGUID);
  text.raw(",\n" ZENT_INDENT_3 "\"entryPoint\" : ");
  text.boolean(transaction.entryPoint);
  text.resume(3, false);
  writeErrors(text, source.errors);
  writeExitCalls(text, source.exitCalls);
  writeHttpData(text, source.httpData);
  if (pieces != nullptr) {
    text.copy(pieces->node);
  } else {
    writeIdentityNode(text, identity);
  }
  text.text(transaction.requestExperience);
  text.raw(",\n" ZENT_INDENT_3 "\"segmentTimestamp\" : ");
  text.text(transaction.timestamp);
  if (pieces != nullptr) {
    text.copy(pieces->tier);
  } else {
    writeIdentityTier(text, identity);
  }
  text.integer(transaction.transactionTime);
  text.resume(3, false);
  writeUserData(text, source.userData);
  text.raw("\n" ZENT_INDENT_2 "}\n" ZENT_INDENT_1 "],\n" ZENT_INDENT_1 "\"transactionId\" : ");
  text.integer(transaction.transactionId);
  text.raw(",\n" ZENT_INDENT_1 "\"transactionName\" : ");
  text.text(transaction.transactionName);
  text.raw("\n}\n");
}

#undef ZENT_INDENT_1
#undef ZENT_INDENT_2
#undef ZENT_INDENT_3
#undef ZENT_INDENT_4
#undef ZENT_INDENT_5
#undef ZENT_INDENT_6

// One piece into `out`, from its start.
void writeIdentityPiece(void (*write)(StyledText&, const AnalyticsIdentityRecord&),
                        const AnalyticsIdentityRecord& identity, std::string& out) {
  out.clear();
  StyledText text(out, 0);
  write(text, identity);
  out.resize(text.written());
  out.shrink_to_fit();
}

}  // namespace

void writeAnalyticsIdentityPieces(const AnalyticsIdentityRecord& identity, AnalyticsIdentityPieces& pieces) {
  writeIdentityPiece(&writeIdentityHead, identity, pieces.head);
  writeIdentityPiece(&writeIdentityNode, identity, pieces.node);
  writeIdentityPiece(&writeIdentityTier, identity, pieces.tier);
}

void writeAnalyticsEvent(const AnalyticsEventSource& source, std::string& out) {
  StyledText text(out, out.size());
  writeEvent(source, text);
  out.resize(text.written());
}

std::size_t writeAnalyticsEventOver(const AnalyticsEventSource& source, std::string& buffer) {
  return writeAnalyticsEventAt(source, buffer, 0);
}

std::size_t writeAnalyticsEventAt(const AnalyticsEventSource& source, std::string& buffer, std::size_t from) {
  StyledText text(buffer, from);
  writeEvent(source, text);
  return text.written();
}

std::string buildAnalyticsEvent(const AnalyticsEventSource& source) {
  std::string text;
  writeAnalyticsEvent(source, text);
  return text;
}

}  // namespace agent
}  // namespace zent
