// Random input through the correlation header and the string matchers: from
// a fixed seed (printed, so a failure can be replayed), a bounded number of
// received texts (random bytes, and valid headers mutated the ways a broken
// or hostile peer would) through construction, every accessor and the text
// form of each chain element; and random values through a matcher of each
// kind, checked against the per-call form. Nothing may fail, and every size
// stays within the header's caps.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Common.pb.h"
#include "agent/log.h"
#include "app_agent/naming/string_match.h"
#include "app_agent/transactions/correlation_header.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

// Both tests print this value, but the matcher test seeds its generator with one more, so the two
// draw different sequences.
constexpr std::uint32_t kSeed = 0x16C0FFEE;
constexpr int kHeaderTexts = 3000;
constexpr int kConditions = 400;
constexpr int kValuesPerCondition = 8;

// Starting points for mutate(). Between them they reach an unresolved destination, an "Ex"
// destination with an account, an "A" destination with fewer subtypes than hops, thread ids in
// both directions and the notxdetect form.
const std::vector<std::string> kValidHeaders = {
    "appId=5*ctrlguid=c1*acctguid=1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0*ts=1700000000000*btid=7*snapenable=true"
    "*guid=0d6f*exitguid=1|2*cidfrom=11,12*etypeorder=HTTP,HTTP*esubtype=HTTP,HTTP*cidto=12,13*tcop=1:5,2:6",
    "appId=5*btname=/checkout*bttype=NODEJS_WEB*btcomp=12*mctype=auto*mcvalue=*cidfrom=11*cidto=12*etypeorder=HTTP",
    "appId=3*btid=9*cidfrom=1,2*cidto=2,{[UNRESOLVED][42]}*etypeorder=HTTP,JMS*unresolvedexitid=42",
    "appId=3*btid=9*cidfrom=1*cidto=Exacct-guid:12*etypeorder=HTTP*tcip=4,5*donotresolve=TRUE",
    "appId=3*btid=9*cidfrom=1,2,3*cidto=2,A3,4*etypeorder=HTTP,HTTP,WEBSPHERE_MQ*esubtype=X*devmodeenabled=true",
    "notxdetect=true*debug=x",
};

// Serves two purposes: exercise() reads each of these keys, and mutate() picks from them when it
// repeats a key.
const std::vector<std::string> kKeys = {"appId", "ctrlguid", "acctguid", "ts", "btid", "btname", "bttype",
                                        "btcomp", "mctype", "mcvalue", "snapenable", "devmodeenabled",
                                        "donotresolve", "guid", "exitguid", "unresolvedexitid", "cidfrom",
                                        "etypeorder", "esubtype", "cidto", "tcop", "tcip", "notxdetect", "debug"};

// The sequence of mt19937 is fixed by the C++ standard, while the results of the standard
// distributions may differ between libraries. Reducing the raw output with a modulo therefore
// keeps a seed replayable everywhere; the slight bias does not matter here.
class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  // Returns a value from 0 to n - 1. For n == 0 it returns 0 without drawing, so a result used as
  // an index needs a container that is not empty.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(engine_() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  // Bytes biased towards the header's and patterns' separators.
  std::string bytes(std::size_t maxLength, const std::string& favourites) {
    // The + 1 makes maxLength itself reachable, and an empty string is possible as well.
    std::string out(below(maxLength + 1), '\0');
    for (char& c : out)
      c = chance(50) ? favourites[below(favourites.size())] : static_cast<char>(below(256));
    return out;
  }

  // Applies one to four changes, each to the result of the one before, so damage can pile up, for
  // example a cut inside an inserted number.
  std::string mutate(std::string text) {
    const std::size_t steps = 1 + below(4);
    for (std::size_t i = 0; i < steps; ++i) {
      // Ranges from 0 to text.size() inclusive. The upper end is a valid position for insert(),
      // where it appends, and makes resize() a no-op; resize(at) can never lengthen the text.
      const std::size_t at = below(text.size() + 1);
      switch (below(9)) {
        case 0: {  // a doubled separator
          static const char* const kSeparators[] = {"**", "==", ",,", "::", "||"};
          text.insert(at, kSeparators[below(5)]);
          break;
        }
        case 1: {  // a huge or edge number
          static const char* const kNumbers[] = {"99999999999999999999999", "9223372036854775808",
                                                 "-9223372036854775808", "+0", "2147483648", "-1"};
          text.insert(at, kNumbers[below(6)]);
          break;
        }
        case 2: {  // a long list
          static const char* const kListKeys[] = {"cidfrom", "cidto", "etypeorder", "esubtype", "tcop", "tcip"};
          std::string list = std::string("*") + kListKeys[below(6)] + "=";
          // Gives 50 to 89 items, on both sides of the cap of 64, so that accepted and refused
          // lists both occur.
          const std::size_t items = 50 + below(40);
          for (std::size_t k = 0; k < items; ++k) list += (k ? "," : "") + std::to_string(below(5) + 1);
          text += list;
          break;
        }
        case 3:  // a repeated key
          text += "*" + kKeys[below(kKeys.size())] + "=" + std::to_string(below(100));
          break;
        // The header keeps only what follows the last ", ", so this throws away the pairs in front
        // of the insertion point.
        case 4:  // a stray ", "
          text.insert(at, ", ");
          break;
        case 5:  // random bytes
          text.insert(at, bytes(6, "*=,:|{}[]"));
          break;
        case 6:  // a cut
          text.resize(at);
          break;
        case 7:  // a second copy
          // The right side is built as a temporary before the append starts, so text is not read
          // while it grows.
          text += ", " + text;
          break;
        default:  // many pieces
          // Adds 0 to 79 distinct keys, which with the pairs already there often passes the limit
          // of 64 pairs.
          for (std::size_t k = below(80); k > 0; --k) text += "*k" + std::to_string(k) + "=v";
          break;
      }
    }
    return text;
  }

 private:
  std::mt19937 engine_;
};

void exercise(const std::string& text, CapturingLogger& logger) {
  // Without this the log check at the end would also judge lines left by earlier texts.
  logger.clear();
  CorrelationHeader header(text, 77, logger);

  // The received pieces, and an "esubtype" pair that alignment may add.
  EXPECT_LE(header.pairCount(), kMaxCorrelationHeaderPieces + 1);
  for (const auto& key : kKeys) {
    // The margin over the byte cap leaves room for values that construction lengthens, such as
    // cidto with an appended hop.
    EXPECT_LE(header.getValue(key).size(), kMaxCorrelationHeaderBytes + 2 * kMaxCorrelationListItems);
    (void)header.getBoolean(key);
  }
  (void)header.isEmpty();
  (void)header.getAppId();
  (void)header.getBtId();
  (void)header.getBtName();
  (void)header.getBtType();
  (void)header.getGuid();
  (void)header.getExitGuid();
  (void)header.isNoTxDetect();
  (void)header.isSnapshotEnabled();
  (void)header.isDevModeEnabled();
  (void)header.isValid();
  (void)header.isSameAccount("1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  (void)header.isDoNotResolve();
  (void)header.getUnresolvedExitId();

  const auto& chain = header.getExitChain();
  // The received hops, this tier's appended hop and one thread element.
  EXPECT_LE(chain.size(), kMaxCorrelationListItems + 2);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto& element = chain[i];
    EXPECT_LE(element.threadIds().size(), kMaxCorrelationListItems);
    EXPECT_LE(element.exitType().size(), kMaxChainExitTypeBytes);
    EXPECT_LE(element.exitSubtype().size(), kMaxChainExitTypeBytes);
    // The written form separates its parts with '|', so one inside a type would read as an extra
    // part.
    EXPECT_EQ(element.exitType().find('|'), std::string::npos);
    std::ostringstream out;
    writeExitChainElement(out, element);
    // Each thread id adds at most 24 characters: four for "|Th:" and up to 20 for a signed 64-bit
    // number. An element holds at most 64 ids.
    EXPECT_LE(out.str().size(), kMaxCorrelationHeaderBytes + 64 * 24);
    (void)element.unresolvedId();
    (void)element.externalApplication();
  }

  // The chain is settled at construction, so changing pairs on a copy must leave its length as it
  // was.
  CorrelationHeader copy = header;
  copy.enableSnapshot();
  copy.setLong("appId", -5);
  copy.removeValue("btid");
  EXPECT_EQ(copy.getExitChain().size(), chain.size());

  // Received text reaches the log only cut and escaped.
  for (const auto& line : logger.lines()) {
    // A byte escaped as \x1B takes four characters, hence the factor; the 120 covers the message
    // around the received text.
    EXPECT_LE(line.text.size(), 4 * kOutsideTextLogLimit + 120) << line.text;
    // Holds whether char is signed or not: a byte from 0x80 up is either negative and fails the
    // first test, or fails the second.
    for (char c : line.text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line.text;
  }
}

TEST(CorrelationHeaderRandomTest, RandomAndMutatedTextsStayWithinTheCaps) {
  std::cout << "[ seed     ] " << kSeed << std::endl;
  RecordProperty("seed", std::to_string(kSeed));
  Random random(kSeed);
  CapturingLogger logger;
  // HasFailure() ends the loop at the first bad text, so the report is not buried under later
  // ones.
  for (int i = 0; i < kHeaderTexts && !HasFailure(); ++i) {
    std::string text;
    switch (random.below(4)) {
      case 0:
        text = random.bytes(300, "*=,:|-{}[]0123456789");
        break;
      case 1:  // over the size cap now and then
        // Adds 0 to 99 bytes to the cap, so a text of exactly the permitted size can occur too.
        text = random.chance(3) ? std::string(kMaxCorrelationHeaderBytes + random.below(100), '*')
                                : random.mutate(kValidHeaders[random.below(kValidHeaders.size())]);
        break;
      default:
        text = random.mutate(kValidHeaders[random.below(kValidHeaders.size())]);
        break;
    }
    SCOPED_TRACE("text #" + std::to_string(i) + ": " + outsideText(text));
    exercise(text, logger);
  }
}

// No expected result is known for random input, so the matcher and the per-call function check
// each other; a fault common to both would go unnoticed.
TEST(CorrelationHeaderRandomTest, MatchersOfEveryKindAgreeWithThePerCallForm) {
  std::cout << "[ seed     ] " << kSeed << std::endl;
  Random random(kSeed + 1);
  CapturingLogger logger;
  for (int i = 0; i < kConditions && !HasFailure(); ++i) {
    StringMatchCondition condition;
    // Draws 0 to 6 are cast directly to the enum, so a type with a higher number is not reached
    // until the bound is raised.
    const auto type = static_cast<StringMatchCondition::Type>(random.below(7));
    condition.set_type(type);
    condition.set_isnot(random.chance(30));
    // The last two bytes form one UTF-8 letter but are drawn separately, so broken sequences come
    // up as well as whole ones.
    const std::string favourites = type == StringMatchCondition::MATCHES_REGEX ? "aB()+*?|.[]\\^${}1,"
                                                                                  : "aAbB,/ \xC3\xA9";
    // Zero to two strings, each possibly empty, so a condition with nothing to match is covered.
    for (std::size_t k = random.below(3); k > 0; --k) condition.add_matchstrings(random.bytes(8, favourites));
    const bool ignoreCase = random.chance(50);
    // One matcher serves all the values of a condition, so state carried over from an earlier
    // value would show up as a disagreement.
    const StringMatcher matcher(condition, ignoreCase, &logger);
    for (int v = 0; v < kValuesPerCondition; ++v) {
      const std::string value = random.bytes(40, "aAbB,/ 1\xC3\xA9");
      SCOPED_TRACE("condition #" + std::to_string(i) + " value " + outsideText(value));
      EXPECT_EQ(matcher.matches(value), matchStringCondition(value, condition, ignoreCase));
    }
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
