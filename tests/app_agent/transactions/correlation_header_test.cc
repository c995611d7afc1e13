/*
 * Checks how received text becomes a CorrelationHeader and what its accessors then report.
 * Construction splits the text into pairs, builds the exit chain from the parallel lists cidfrom,
 * cidto and etypeorder, and may write lengthened lists back into the pairs. Numbers such as the
 * application id are parsed when an accessor asks for them, so their warnings appear only then,
 * and table tests clear the shared capturing logger before each case that checks the log. Chains
 * are mostly compared in written form, which leaves out the subtypes; those are checked
 * separately.
 */
#include "app_agent/transactions/correlation_header.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/log.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using Ids = std::vector<std::int64_t>;

// The id of this tier. It shows up in expected chains as "To:9" on an appended hop and as
// "Component:9" on a thread element.
constexpr std::int64_t kOurComponent = 9;

std::string written(const ExitChainElement& element) {
  std::ostringstream out;
  writeExitChainElement(out, element);
  return out.str();
}

std::vector<std::string> writtenChain(const CorrelationHeader& header) {
  std::vector<std::string> out;
  for (const auto& e : header.getExitChain()) out.push_back(written(e));
  return out;
}

// Keeps one entry per hop, empty ones included, so the position in the result tells which hop
// received the ids.
std::vector<Ids> hopIds(const CorrelationHeader& header) {
  std::vector<Ids> out;
  for (const auto& e : header.getExitChain()) out.push_back(e.threadIds());
  return out;
}

// The value of a key in a text of plain pairs (no ", ", each key once).
std::string valueInText(const std::string& text, const std::string& key) {
  // The search is for a plain substring, so the key must not be the ending of a key that stands
  // earlier in the text.
  const std::string marker = key + "=";
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  // For cidfrom in "cidfrom=1*cidto=2" the value starts at 8 and the next '*' is at 9, which gives
  // "1". The last pair has no '*' after it and runs to the end.
  const std::size_t end = text.find('*', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class CorrelationHeaderTest : public ::testing::Test {
 protected:
  // Accessors log after construction, so the logger has to outlive the header; as a fixture member
  // it lasts for the whole test.
  CorrelationHeader make(const std::string& text) { return CorrelationHeader(text, kOurComponent, logger_); }
  bool warned(const std::string& text) const { return logger_.has(kChannelAgent, LogLevel::WARN, text); }

  CapturingLogger logger_;
};

TEST_F(CorrelationHeaderTest, EmptyTextsGiveEmptyHeaders) {
  // In "a=1, " the part after the last ", " is empty, so the pair before it is lost. The texts
  // made of '=' yield no key at all.
  for (const char* text : {"", "*", "****", "=", "*==*", "a=1, ", ", "}) {
    const auto header = make(text);
    EXPECT_TRUE(header.isEmpty()) << text;
    EXPECT_FALSE(header.isValid()) << text;
    EXPECT_TRUE(header.getExitChain().empty()) << text;
    EXPECT_EQ(header.getUnresolvedExitId(), 0) << text;
    EXPECT_FALSE(header.isDoNotResolve() || header.hasThreadCorrelation() || header.isSameApp() ||
                 header.isCrossApp())
        << text;
  }
  EXPECT_TRUE(logger_.lines().empty());
}

TEST_F(CorrelationHeaderTest, PairsFollowThePieceRules) {
  const auto header = make("a==b=c*=x*k*v=*dup=1*dup=2*APPID=5*sp= 1 ");
  EXPECT_EQ(header.getValue("a"), "b");  // only the text between the first two "="
  EXPECT_EQ(header.getValue("x"), "");
  // The seven keys are a, x, k, v, dup, APPID and sp. A run of '=' acts as one separator and a
  // leading one is skipped, so "=x" yields the key x without a value. The repeated dup counts once
  // and keeps its last value.
  EXPECT_EQ(header.pairCount(), 7u);
  EXPECT_EQ(header.getValue("k"), "");
  EXPECT_EQ(header.getValue("v"), "");
  EXPECT_EQ(header.getValue("dup"), "2");
  EXPECT_EQ(header.getValue("sp"), " 1 ");
  EXPECT_EQ(header.getAppId(), 0);  // keys are case-sensitive
  EXPECT_EQ(header.getValue("absent"), "");

  // Two copies joined by ", ": only the last one counts.
  const auto copies = make("appId=1*btid=2*btname=old, appId=5*btid=7");
  EXPECT_TRUE(copies.isValid());
  EXPECT_EQ(copies.getAppId(), 5);
  EXPECT_EQ(copies.getBtId(), 7);
  // The name appears only in the first copy; the copies are not merged.
  EXPECT_EQ(copies.getBtName(), "");
}

TEST_F(CorrelationHeaderTest, ValidityAndNumbers) {
  struct Case {
    const char* text;
    bool valid;
    std::int64_t appId;
    std::int64_t btId;
    const char* warning;  // a WARN the accessors log, or nullptr
  };
  // A header is valid with notxdetect true, or with a positive appId plus either a usable btid or
  // a name and type that are both non-empty. A missing number reads as 0 silently, while a
  // malformed one reads as -1 with a warning. So btid=7x is still valid when name and type are
  // present, but a malformed btid alone is not. A leading '+' is accepted, a leading space is not.
  const Case cases[] = {
      {"appId=5*btid=7", true, 5, 7, nullptr},
      {"appId=+5*btid=7", true, 5, 7, nullptr},
      {"appId=5*btname=n*bttype=t", true, 5, 0, nullptr},
      {"appId=5*btname=n", false, 5, 0, nullptr},
      {"appId=5*btname=n*bttype=", false, 5, 0, nullptr},
      {"appId=5*btid=0*btname=n*bttype=t", true, 5, 0, nullptr},
      {"appId=0*btid=7", false, 0, 7, nullptr},
      {"appId=-3*btid=7", false, -3, 7, nullptr},
      {"btid=7", false, 0, 7, nullptr},
      {"appId=x*btid=7", false, -1, 7, "Parse failure for application ID \"x\" in correlation header"},
      {"appId= 5*btid=7", false, -1, 7, "Parse failure for application ID \" 5\" in correlation header"},
      {"appId=99999999999999999999*btid=7", false, -1, 7,
       "Parse failure for application ID \"99999999999999999999\" in correlation header"},
      {"appId=5*btid=7x*btname=n*bttype=t", true, 5, -1,
       "Parse failure for Business transaction id \"7x\" in correlation header"},
      {"appId=5*btid=\x1b[2J", false, 5, -1,
       "Parse failure for Business transaction id \"\\x1B[2J\" in correlation header"},
      {"notxdetect=TRUE", true, 0, 0, nullptr},
      {"notxdetect=yes*appId=5", false, 5, 0, nullptr},
  };
  for (const auto& c : cases) {
    // Otherwise a warning from an earlier case could satisfy this one, or spoil a case that
    // expects silence.
    logger_.clear();
    const auto header = make(c.text);
    EXPECT_EQ(header.isValid(), c.valid) << c.text;
    EXPECT_EQ(header.getAppId(), c.appId) << c.text;
    EXPECT_EQ(header.getBtId(), c.btId) << c.text;
    if (c.warning) {
      EXPECT_TRUE(warned(c.warning)) << c.text;
    } else {
      EXPECT_TRUE(logger_.lines().empty()) << c.text;
    }
  }
  EXPECT_TRUE(make("notxdetect=TRUE").isNoTxDetect());
}

TEST_F(CorrelationHeaderTest, ParseFailureStillReturnsItsFallbackWhenLoggingThrows) {
  const auto header = make("appId=bad");
  // Switched on after construction, so the exception comes from the warning that getAppId() logs.
  logger_.throwOnLog("log down");
  EXPECT_EQ(header.getAppId(), -1);
  // The exception does not leave the accessor; its text ends up in the logger's error list, once.
  ASSERT_EQ(logger_.errors().size(), 1u);
  EXPECT_EQ(logger_.errors()[0], "log down");
}

TEST_F(CorrelationHeaderTest, BooleansIgnoreAsciiCaseOnly) {
  // Byte 0xC5 is 'E' (0x45) with the top bit set, so a comparison that merely masks bits would
  // take "tru\xC5" for true. The trailing space in "true " also makes it false, as values are not
  // trimmed.
  const auto header = make("snapenable=TrUe*devmodeenabled=true *notxdetect=tru\xC5*x=1");
  EXPECT_TRUE(header.isSnapshotEnabled());
  EXPECT_FALSE(header.isDevModeEnabled());
  EXPECT_FALSE(header.isNoTxDetect());
  EXPECT_FALSE(header.getBoolean("absent"));
}

TEST_F(CorrelationHeaderTest, CopiesEvolveIndependently) {
  const auto original = make("appId=5*btid=7*exitguid=1|2*cidfrom=1,2*cidto=2,3*etypeorder=HTTP,JMS");
  // This read has to come before the copy is made: getExitGuid() holds on to its first result,
  // which fixes "1|2" for the copy as well.
  EXPECT_EQ(original.getExitGuid(), "1|2");
  auto copy = original;
  copy.enableSnapshot();
  copy.setLong("appId", 6);
  copy.setValue("exitguid", "other");
  copy.removeValue("btid");
  EXPECT_TRUE(copy.isSnapshotEnabled());
  EXPECT_EQ(copy.getAppId(), 6);
  EXPECT_EQ(copy.getBtId(), 0);
  EXPECT_EQ(copy.getExitGuid(), "1|2");  // copied at the first read, carried by the copy
  // The chain, including the hop appended for JMS, belongs to the state that is copied, and later
  // edits to pairs do not rebuild it.
  EXPECT_EQ(writtenChain(copy), writtenChain(original));
  EXPECT_EQ(copy.isDoNotResolve(), original.isDoNotResolve());
  EXPECT_FALSE(original.isSnapshotEnabled());
  EXPECT_EQ(original.getAppId(), 5);
  EXPECT_EQ(original.getBtId(), 7);
}

TEST_F(CorrelationHeaderTest, ExitChainsAndSubtypeAlignment) {
  struct Case {
    const char* text;
    bool doNotResolve;
    std::vector<std::string> chain;   // written elements
    std::vector<std::string> subtypes;
    const char* esubtypePair;
    const char* cidfromPair;
    const char* cidtoPair;
  };
  // The appended hop starts at the last destination, ends at 9 and repeats the last type and
  // subtype. It is triggered by donotresolve, or by a do-not-resolve kind as the last type or
  // subtype; JMS in the middle does not count. Types HTTP,JMS,HTTP with the single subtype X give
  // HTTP,JMS,X, since the missing front entries are taken from the types. A hop with an empty
  // destination is written as its component alone.
  const Case cases[] = {
      // The last type is JMS: this tier appends the hop that leads to itself.
      {"cidfrom=1,2*cidto=2,3*etypeorder=HTTP,JMS",
       true,
       {"Component:1|Exit Call:HTTP|To:2", "Component:2|Exit Call:JMS|To:3", "Component:3|Exit Call:JMS|To:9"},
       {"HTTP", "JMS", "JMS"},
       "HTTP,JMS,JMS",
       "1,2,3",
       "2,3,9"},
      // Fewer subtypes are aligned to the end of the types.
      {"cidfrom=1,2,3*cidto=2,3,A4*etypeorder=HTTP,JMS,HTTP*esubtype=X",
       false,
       {"Component:1|Exit Call:HTTP|To:2", "Component:2|Exit Call:JMS|To:3", "Component:3|Exit Call:HTTP|To:A4"},
       {"HTTP", "JMS", "X"},
       "HTTP,JMS,X",
       "1,2,3",
       "2,3,A4"},
      // More subtypes than hops: the types are used.
      {"cidfrom=1*cidto=2*etypeorder=HTTP*esubtype=a,b", false, {"Component:1|Exit Call:HTTP|To:2"}, {"HTTP"}, "HTTP",
       "1", "2"},
      // Exactly one subtype per hop: the pair stays as received.
      {"cidfrom=1*cidto=2*etypeorder=HTTP*esubtype=WEBSPHERE_MQ",
       true,
       {"Component:1|Exit Call:HTTP|To:2", "Component:2|Exit Call:HTTP|To:9"},
       {"WEBSPHERE_MQ", "WEBSPHERE_MQ"},
       "WEBSPHERE_MQ,WEBSPHERE_MQ",
       "1,2",
       "2,9"},
      {"cidfrom=1*cidto=2*etypeorder=HTTP*donotresolve=True",
       true,
       {"Component:1|Exit Call:HTTP|To:2", "Component:2|Exit Call:HTTP|To:9"},
       {"HTTP", "HTTP"},
       "HTTP,HTTP",
       "1,2",
       "2,9"},
      // Do-not-resolve kinds are exact texts.
      {"cidfrom=1*cidto=2*etypeorder=jms", false, {"Component:1|Exit Call:jms|To:2"}, {"jms"}, "jms", "1", "2"},
      // Empty items stay.
      {"cidfrom=1,2*cidto=,3*etypeorder=HTTP,", false,
       {"Component:1", "Component:2|Exit Call:|To:3"}, {"HTTP", ""}, "HTTP,", "1,2", ",3"},
  };
  for (const auto& c : cases) {
    const auto header = make(c.text);
    EXPECT_EQ(header.isDoNotResolve(), c.doNotResolve) << c.text;
    EXPECT_EQ(writtenChain(header), c.chain) << c.text;
    std::vector<std::string> subtypes;
    for (const auto& e : header.getExitChain()) subtypes.push_back(e.exitSubtype());
    EXPECT_EQ(subtypes, c.subtypes) << c.text;
    // The pairs are checked beside the chain because construction writes the aligned and extended
    // lists back into them.
    EXPECT_EQ(header.getValue("esubtype"), c.esubtypePair) << c.text;
    EXPECT_EQ(header.getValue("cidfrom"), c.cidfromPair) << c.text;
    EXPECT_EQ(header.getValue("cidto"), c.cidtoPair) << c.text;
  }
  // The "Component:" elements of the first case carry their types apart.
  const auto header = make("cidfrom=1,2*cidto=2,3*etypeorder=HTTP,JMS");
  EXPECT_EQ(header.getValue("etypeorder"), "HTTP,JMS,JMS");
  EXPECT_EQ(header.getExitChain().back().from(), "3");
  EXPECT_EQ(header.getExitChain().back().to(), "9");
}

TEST_F(CorrelationHeaderTest, InconsistentOrMalformedChainsStayEmptyAndPairsStayAsReceived) {
  // Numbers 1 to 65, one more than the cap. Used for cidfrom and cidto together with 65 types, it
  // keeps the lists equally long, so only the cap can be the reason for refusal.
  const std::string long65 = [] {
    std::string s;
    for (int i = 0; i < 65; ++i) s += (i ? "," : "") + std::to_string(i + 1);
    return s;
  }();
  const std::string types65 = [] {
    std::string s;
    for (int i = 0; i < 65; ++i) s += i ? ",HTTP" : "HTTP";
    return s;
  }();
  // The three lists must be present and of equal length, and a single bad item discards the whole
  // chain, not just its own hop: "a,2" loses the good second hop too. An overlong tcop list has
  // the same effect, although it only carries thread ids.
  const std::string texts[] = {
      "cidfrom=1,2*cidto=2*etypeorder=HTTP,JMS*tcop=1:5",
      "cidto=2*etypeorder=HTTP",
      "cidfrom=1*cidto=2",
      "cidfrom=1,2*cidto=2,3*etypeorder=HTTP",
      // Items not of their form.
      "cidfrom=a,2*cidto=2,3*etypeorder=HTTP,JMS",
      "cidfrom= 1,2*cidto=2,3*etypeorder=HTTP,JMS",
      "cidfrom=1*cidto=B2*etypeorder=HTTP",
      "cidfrom=1*cidto=A*etypeorder=HTTP",
      "cidfrom=1*cidto=Ex:12*etypeorder=HTTP",
      "cidfrom=1*cidto=Exacct:*etypeorder=HTTP",
      "cidfrom=1*cidto=Exac|ct:12*etypeorder=HTTP",
      "cidfrom=1*cidto={[UNRESOLVED][x]}*etypeorder=HTTP",
      "cidfrom=1*cidto={[UNRESOLVED][42]*etypeorder=HTTP",
      "cidfrom=1*cidto=2*etypeorder=HT|TP",
      "cidfrom=1*cidto=2*etypeorder=" + std::string(65, 'T'),
      "cidfrom=1*cidto=2*etypeorder=HTTP*esubtype=a\tb",
      "cidfrom=1*cidto=2*etypeorder=HTTP*esubtype=" + std::string(65, 'S'),
      "cidfrom=99999999999999999999*cidto=2*etypeorder=HTTP",
      // Lists over the cap.
      "cidfrom=" + long65 + "*cidto=" + long65 + "*etypeorder=" + types65,
      "cidfrom=1*cidto=2*etypeorder=HTTP*esubtype=" + types65,
      "cidfrom=1*cidto=2*etypeorder=HTTP*tcop=" + long65,
  };
  for (const auto& text : texts) {
    const auto header = make(text);
    // The values are compared next. An absent key reads as empty on both sides, so a stray filled
    // esubtype pair would be noticed as well.
    EXPECT_TRUE(header.getExitChain().empty()) << text;
    // Nothing rewritten: the chain pairs read as in the text.
    for (const char* key : {"cidfrom", "cidto", "etypeorder", "esubtype"})
      EXPECT_EQ(header.getValue(key), valueInText(text, key)) << text << " " << key;
  }
  // At the cap the chain is read.
  std::string from64, to64, types64;
  // Hop i leads from i + 1 to i + 2, and the last type is HTTP, so no hop is appended and the
  // chain has exactly 64 elements.
  for (int i = 0; i < 64; ++i) {
    from64 += (i ? "," : "") + std::to_string(i + 1);
    to64 += (i ? "," : "") + std::to_string(i + 2);
    types64 += i ? ",HTTP" : "HTTP";
  }
  EXPECT_EQ(make("cidfrom=" + from64 + "*cidto=" + to64 + "*etypeorder=" + types64).getExitChain().size(), 64u);
}

TEST_F(CorrelationHeaderTest, ThreadIdsOfOutgoingHops) {
  const std::string chain = "cidfrom=1,2*cidto=2,3*etypeorder=HTTP,HTTP*tcop=";
  struct Case {
    const char* tcop;
    std::vector<Ids> want;
  };
  // Items have the form hop:id, with hops counted from 1, and several ids for one hop add up. A
  // bad number in a two-part item drops what was gathered before it but not what follows:
  // "1:17,2:x,2:19" keeps only 19. An item with three parts is harsher: after 2:3:4 even 2:5 is
  // not taken. Hop numbers 0, 3 and -1 match neither of the two hops, so their ids land nowhere.
  const Case cases[] = {
      {"1:17,2:x,2:19", {{}, {19}}},
      {"1:17,word", {{}, {}}},
      {"1:17,2:3:4,2:5", {{}, {}}},
      {"1:17,1:18,2:-4", {{17, 18}, {-4}}},
      {"1:3,99999999999:7,2:8", {{}, {8}}},  // a hop number over 32 bits empties what was gathered
      {"0:4,3:5,-1:6,2:7", {{}, {7}}},
      {"2:7,:8", {{}, {}}},
      {"", {{}, {}}},
  };
  for (const auto& c : cases) {
    const auto header = make(chain + c.tcop);
    EXPECT_EQ(hopIds(header), c.want) << c.tcop;
  }
  // The appended hop of a do-not-resolve header can carry ids too.
  const auto appended = make("cidfrom=1*cidto=2*etypeorder=JMS*tcop=2:11");
  // Hop 2 exists only because JMS caused an append, so ids have to be handed out after that step.
  EXPECT_EQ(hopIds(appended), (std::vector<Ids>{{}, {11}}));
}

TEST_F(CorrelationHeaderTest, ThreadCorrelationOfInProcessCalls) {
  // With tcip present, the JMS type no longer sets do-not-resolve or appends a hop from 42 to 9.
  // The chain gets a thread element for this tier instead, which makes two elements with the
  // received hop.
  const auto header = make("appId=5*btid=7*cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=JMS*tcip=4,5");
  EXPECT_TRUE(header.hasThreadCorrelation());
  EXPECT_FALSE(header.isDoNotResolve());
  ASSERT_EQ(header.getExitChain().size(), 2u);
  const auto& last = header.getExitChain().back();
  EXPECT_EQ(last.to(), "");
  EXPECT_EQ(last.threadIds(), (Ids{4, 5}));
  EXPECT_EQ(written(last), "Component:9|Th:4|Th:5");
  EXPECT_EQ(header.getUnresolvedExitId(), 0);  // only "unresolvedexitid" counts now

  EXPECT_EQ(make("cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=HTTP*tcip=4*unresolvedexitid=8").getUnresolvedExitId(),
            8);
  // An explicit donotresolve still applies alongside tcip; it is the rule based on the exit type
  // that tcip switches off.
  EXPECT_TRUE(make("etypeorder=HTTP*tcip=4*donotresolve=TRUE").isDoNotResolve());

  // The key alone turns thread correlation on, but an empty list adds no element. This differs
  // from "tcip=x" below, where the list has an item and an element without ids results.
  const auto empty = make("appId=5*tcip=");
  EXPECT_TRUE(empty.hasThreadCorrelation());
  EXPECT_TRUE(empty.getExitChain().empty());

  // Items that are not numbers are skipped; the element stays.
  const auto skipped = make("tcip=4,x,,5");
  ASSERT_EQ(skipped.getExitChain().size(), 1u);
  EXPECT_EQ(skipped.getExitChain()[0].threadIds(), (Ids{4, 5}));
  EXPECT_EQ(written(make("tcip=x").getExitChain().at(0)), "Component:9");
}

TEST_F(CorrelationHeaderTest, UnresolvedExitIdsAndExternalApplications) {
  struct Case {
    const char* text;
    std::int64_t want;
    const char* warning;
  };
  // A non-zero number in unresolvedexitid wins. With 0 or a text that does not parse, the id comes
  // from the destination of the last hop, and the failed parse is logged even when that fallback
  // succeeds.
  const Case cases[] = {
      {"cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=HTTP", 42, nullptr},
      {"cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=HTTP*unresolvedexitid=77", 77, nullptr},
      {"cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=HTTP*unresolvedexitid=0", 42, nullptr},
      {"cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=HTTP*unresolvedexitid=abc", 42,
       "Parse failure for unresolved exit id \"abc\" in correlation header"},
      {"unresolvedexitid=abc", 0, "Parse failure for unresolved exit id \"abc\" in correlation header"},
      {"cidfrom=1*cidto=2*etypeorder=HTTP", 0, nullptr},
      // The appended hop leads to this tier: nothing unresolved.
      {"cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=JMS", 0, nullptr},
  };
  for (const auto& c : cases) {
    logger_.clear();
    EXPECT_EQ(make(c.text).getUnresolvedExitId(), c.want) << c.text;
    if (c.warning) {
      EXPECT_TRUE(warned(c.warning)) << c.text;
    } else {
      EXPECT_TRUE(logger_.lines().empty()) << c.text;
    }
  }
  // The written form carries the bare id 42, without the brackets of the received text.
  EXPECT_EQ(writtenChain(make("cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=HTTP")),
            std::vector<std::string>{"Component:1|Exit Call:HTTP|To:42"});

  // After "Ex" come the account, a ':' and the application id, so this splits into "5d2c-acct" and
  // 12.
  const auto federated = make("cidfrom=1*cidto=Ex5d2c-acct:12*etypeorder=HTTP");
  ASSERT_EQ(federated.getExitChain().size(), 1u);
  const auto& external = federated.getExitChain()[0].externalApplication();
  ASSERT_TRUE(external.has_value());
  EXPECT_EQ(external->accountGuid, "5d2c-acct");
  EXPECT_EQ(external->applicationId, 12);

  // Built directly, an "Ex" destination without ":" or a number names nothing.
  for (const char* to : {"Exacct", "Exacct:x", "Exacct:", "Ex", "A12", "12"})
    EXPECT_FALSE(ExitChainElement("1", to, "HTTP", "HTTP", {}).externalApplication().has_value()) << to;
  // Only the text between the first and second ':' is read as the application id; the ":8" is
  // ignored.
  EXPECT_EQ(ExitChainElement("1", "Exa:7:8", "HTTP", "HTTP", {}).externalApplication()->applicationId, 7);
}

TEST_F(CorrelationHeaderTest, ReceivedTextsOverTheCapsGiveEmptyHeaders) {
  std::string atCap = "appId=5*btid=7*btname=";
  // Pads the name until the whole text has exactly the permitted length, which must still be
  // accepted without a log line.
  atCap += std::string(kMaxCorrelationHeaderBytes - atCap.size(), 'n');
  EXPECT_TRUE(make(atCap).isValid());
  EXPECT_TRUE(logger_.lines().empty());

  const auto tooLong = make(atCap + "n");
  EXPECT_TRUE(tooLong.isEmpty());
  ASSERT_EQ(logger_.lines().size(), 1u);
  EXPECT_TRUE(warned("Correlation header of 8193 bytes is longer than 8192 bytes; it is ignored"));

  std::string pieces;
  for (int i = 0; i < 64; ++i) pieces += "k" + std::to_string(i) + "=v*";
  logger_.clear();
  // Empty pieces do not count towards the limit: the text already ends in '*', and the two more
  // add nothing.
  EXPECT_EQ(make(pieces + "**").pairCount(), 64u);
  const std::string tooMany = pieces + "one=more";
  const auto header = make(tooMany);
  // Too many pairs void the entire header; the first 64 are not kept.
  EXPECT_TRUE(header.isEmpty());
  EXPECT_FALSE(header.hasThreadCorrelation());
  ASSERT_EQ(logger_.lines().size(), 1u);
  EXPECT_TRUE(warned("Correlation header of " + std::to_string(tooMany.size()) +
                     " bytes has more than 64 pairs; it is ignored"));
}

TEST_F(CorrelationHeaderTest, SameAccountNeedsAnEqualNonEmptyAccount) {
  const std::string ours = "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  EXPECT_FALSE(make("appId=5").isSameAccount(ours));
  EXPECT_FALSE(make("appId=5*acctguid=").isSameAccount(ours));
  // Two empty accounts do not count as equal, otherwise a header without an account would match an
  // agent without one.
  EXPECT_FALSE(make("appId=5*acctguid=").isSameAccount(""));
  EXPECT_FALSE(make("appId=5").isSameAccount(""));
  EXPECT_FALSE(make("appId=5*acctguid=other").isSameAccount(ours));
  EXPECT_TRUE(make("appId=5*acctguid=" + ours).isSameAccount(ours));
}

TEST(CorrelationTextsTest, GuidsAndExtractedIds) {
  EXPECT_TRUE(isGuidText("1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  EXPECT_TRUE(isGuidText("1F0E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  // The first non-empty text has the right length of 36 but no dashes. The others are one
  // character short, one too long, end in a digit that is not hexadecimal, or have '+' in place of
  // a dash.
  for (const char* text : {"", "1f0e2d3c4b5a69788796a5b4c3d2e1f0xxxx", "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f",
                           "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0a", "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1fg",
                           "1f0e2d3c-4b5a-6978+8796-a5b4c3d2e1f0"})
    EXPECT_FALSE(isGuidText(text)) << text;

  EXPECT_EQ(extractUnresolvedBackendId("{[UNRESOLVED][42]}"), "42");
  // After the prefix is removed, "]}" is cut only at the very end, so the inner one stays. The
  // result is not checked to be a number here.
  EXPECT_EQ(extractUnresolvedBackendId("{[UNRESOLVED][42]}x]}"), "42]}x");
  EXPECT_EQ(extractUnresolvedBackendId("{[UNRESOLVED][42"), "42");
  EXPECT_EQ(extractUnresolvedBackendId("{[UNRESOLVED]["), "");
  // The prefix must stand at the very start; otherwise the result is empty, the same as for an
  // empty id.
  EXPECT_EQ(extractUnresolvedBackendId("x{[UNRESOLVED][42]}"), "");
  EXPECT_EQ(extractExternalApplication("Exabc:1"), "abc:1");
  EXPECT_EQ(extractExternalApplication("EX1"), "");
  EXPECT_TRUE(isDoNotResolveExitType("JMS"));
  EXPECT_TRUE(isDoNotResolveExitType("WEBSPHERE_MQ"));
  EXPECT_FALSE(isDoNotResolveExitType("jms"));
  EXPECT_FALSE(isDoNotResolveExitType("HTTP"));
}

}  // namespace
}  // namespace agent
}  // namespace zent
