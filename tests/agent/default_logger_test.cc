/*
 * Checks DefaultLogger by what it leaves behind: files in temporary directories, text on
 * std::cerr, open descriptors and the answers of isEnabled. The helpers at the top build a JSON
 * configuration from sink and rule fragments, and read the written lines back in a form that can
 * be compared without their time stamps. A typical test builds a logger from such a text, logs
 * probe lines and compares what arrived. Some tests end the logger's scope before reading; others
 * read while it lives, and so also need each line to be in the file as soon as log returns.
 */
#include "agent/default_logger.h"
#include "agent/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/temp_dir.h"

namespace zent {
namespace agent {
namespace {

using testing::readFile;
using testing::TempDir;
namespace fs = boost::filesystem;

// File names in a directory, sorted.
std::vector<std::string> fileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory iterator gives no particular order. This one is by text, so "r_10.log" comes
  // before "r_2.log"; counters() sorts by number instead.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // An empty text gives no lines, and a last line without a newline still counts as one.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of every file in the directory, files taken in name order.
std::vector<std::string> allLines(const std::string& dir) {
  std::vector<std::string> lines;
  for (const auto& name : fileNames(dir)) {
    for (auto& line : splitLines(readFile(dir + "/" + name))) lines.push_back(std::move(line));
  }
  return lines;
}

// The message parts ("channel| text") of the lines, without time and level.
std::vector<std::string> channelAndText(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // The first bar ends the time and the second ends the level, so a line ending in "|
    // INFO|agent| from one" becomes "agent| from one". With fewer than two bars the search gives
    // npos, npos + 1 wraps to 0, and the whole line is kept.
    std::size_t bar = line.find('|');
    bar = line.find('|', bar + 1);
    out.push_back(line.substr(bar + 1));
  }
  return out;
}

bool hasText(const std::vector<std::string>& lines, const std::string& suffix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    // Looks only at the end of each line, so callers can leave out the time stamp. The size test
    // must come first, or the subtraction would wrap for a line shorter than the suffix.
    return l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

// One file sink in dir with the given extra keys, file "test.log".
std::string fileSink(const std::string& dir, const std::string& extra = "") {
  // The extra text holds bare "key": value pairs, and the comma before them is added here. The
  // directory is pasted in unescaped, so it must not contain a quote or a backslash.
  return R"({"root_directory": ")" + dir + R"(", "filename": "test.log")" + (extra.empty() ? "" : ", " + extra) + "}";
}
std::string withSinks(const std::string& sinks, const std::string& rules = "") {
  // Several sinks or rules are passed as one text already joined by commas. Without rules the
  // "rules" key is left out altogether, not written as an empty list.
  return "{" + (rules.empty() ? "" : R"("rules": [)" + rules + "], ") + R"("logfiles": [)" + sinks + "]}";
}

// Redirects std::cerr into a string while alive.
class CerrCapture {
 public:
  // Uses buffer_ while old_ is being initialized, which works because buffer_ is declared first
  // and members are built in that order.
  CerrCapture() : old_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  // The old buffer must go back before buffer_ is destroyed, or std::cerr would keep pointing at a
  // dead one. Tests declare the capture ahead of their loggers, so the loggers are destroyed while
  // it still holds.
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

TEST(DefaultLoggerTest, EmptyConfigurationMakesTheDefaultSink) {
  EXPECT_EQ("/tmp/zent", kDefaultLogRootDirectory);
  TempDir tmp;
  const std::string root = tmp.file("logs");
  {
    DefaultLogger logger("", root);
    EXPECT_EQ(std::set<std::string>{root}, logger.logDirectories());
    // True although the "message body" line below never reaches the file: isEnabled compares
    // levels only, while the sink itself leaves out the protobuf channel by default.
    EXPECT_TRUE(logger.isEnabled("protobuf", LogLevel::INFO));
    EXPECT_FALSE(logger.isEnabled("agent", LogLevel::DEBUG));
    logger.log("protobuf", LogLevel::ERROR, "message body");
    logger.log("env", LogLevel::INFO, "env info");
    logger.log("env", LogLevel::DEBUG, "env debug");
    logger.log("NodeJSAgent", LogLevel::WARN, "from js");
  }
  EXPECT_EQ(fs::perms::owner_all, fs::status(root).permissions());  // created private
  const auto names = fileNames(root);
  ASSERT_EQ(1u, names.size());
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(zent_agent_\d{4}_\d{2}_\d{2}__\d{2}_\d{2}_\d{2}\.\d+\.log)")))
      << names[0];
  // Of the four lines logged above two are missing: the protobuf one is excluded and the env DEBUG
  // one is below INFO. The first two entries are written by the logger itself while it is
  // configured.
  const std::vector<std::string> expected = {"agent| Logging initialized", "agent| Logging configuration ",
                                             "env| env info", "NodeJSAgent| from js"};
  EXPECT_EQ(expected, channelAndText(allLines(root)));
}

TEST(DefaultLoggerTest, EachLoggerWritesOnlyItsOwnLines) {
  // The logging core is one per process: two live loggers (two agents in
  // one process) must not write each other's lines, nor their own twice.
  TempDir tmp;
  const std::string first = tmp.file("first");
  const std::string second = tmp.file("second");
  {
    DefaultLogger one(withSinks(fileSink(first)));
    const std::string otherSink = R"({"root_directory": ")" + second + R"(", "filename": "other.log"})";
    // This logger has two sinks in one directory, so its line must appear once in each of the two
    // files.
    DefaultLogger two(withSinks(fileSink(second) + ", " + otherSink));
    one.log("agent", LogLevel::INFO, "from one");
    two.log("agent", LogLevel::INFO, "from two");
  }
  const auto ownLines = [](const std::string& dir, const std::string& file) {
    std::vector<std::string> lines;
    for (const auto& line : channelAndText(splitLines(readFile(dir + "/" + file)))) {
      // Drops the start-up lines, which each logger also writes. Comparing the whole remaining
      // list then catches a foreign line as well as a doubled one.
      if (line.rfind("agent| from", 0) == 0) lines.push_back(line);
    }
    return lines;
  };
  EXPECT_EQ(std::vector<std::string>{"agent| from one"}, ownLines(first, "test.log"));
  EXPECT_EQ(std::vector<std::string>{"agent| from two"}, ownLines(second, "test.log"));
  EXPECT_EQ(std::vector<std::string>{"agent| from two"}, ownLines(second, "other.log"));
}

// Open file descriptors of this process.
std::size_t openDescriptors() {
  std::size_t count = 0;
  // The iterator holds a descriptor of its own while it counts. It is included in every call
  // alike, so differences between two counts are not affected.
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++count;
  return count;
}

std::size_t countText(const std::vector<std::string>& lines, const std::string& text) {
  // Counts lines equal to the whole text, unlike hasText, which is content with a matching end.
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

TEST(DefaultLoggerTest, LoggersWithOneConfigurationShareOneFile) {
  // Agents are made again and again in one process: the same configuration
  // must not open (and scan for) its files once more for every logger.
  TempDir tmp;
  const std::string configuration = withSinks(fileSink(tmp.path()));
  constexpr int kLoggers = 1000;
  const std::size_t before = openDescriptors();
  {
    std::vector<std::unique_ptr<DefaultLogger>> loggers;
    for (int i = 0; i < kLoggers; ++i) loggers.push_back(std::make_unique<DefaultLogger>(configuration));
    // A thousand loggers may add one descriptor at most, that of the shared log file.
    EXPECT_LE(openDescriptors(), before + 1);
    loggers.front()->log("agent", LogLevel::INFO, "from the first");
    loggers.back()->log("agent", LogLevel::INFO, "from the last");
    // The sink stays while one of its loggers lives.
    loggers.erase(loggers.begin(), loggers.end() - 1);
    loggers.back()->log("agent", LogLevel::INFO, "from the only one left");
  }
  EXPECT_EQ(before, openDescriptors());  // the sink went with its last logger
  const auto lines = channelAndText(allLines(tmp.path()));
  // Every logger still writes its own start-up line into the shared file, hence 1000 of them. The
  // lines logged later appear once each, so sharing a sink does not multiply them.
  EXPECT_EQ(static_cast<std::size_t>(kLoggers), countText(lines, "agent| Logging initialized"));
  for (const char* text : {"agent| from the first", "agent| from the last", "agent| from the only one left"}) {
    EXPECT_EQ(1u, countText(lines, text)) << text;
  }
}

TEST(DefaultLoggerTest, LineFormat) {
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
  struct Case {
    const char* sinkKeys;
    bool console;
    std::string pattern;  // of the line for ("agent", WARN, "a|b c")
  };
  // The thread id adds a field between level and channel, and the text "1" switches it on as well
  // as true does. The last row asks for it on a console sink, where the line stays without it.
  const Case cases[] = {
      {R"("level": "TRACE")", false, stamp + R"(\| WARN\|agent\| a\|b c)"},
      {R"("level": "TRACE", "include_threadid": true)", false, stamp + R"(\| WARN\|[^|]+\|agent\| a\|b c)"},
      {R"("level": "TRACE", "include_threadid": "1")", false, stamp + R"(\| WARN\|[^|]+\|agent\| a\|b c)"},
      {R"("level": "TRACE", "include_threadid": true, "outputType": "console")", true,
       stamp + R"(\| WARN\|agent\| a\|b c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinkKeys);
    TempDir tmp;
    std::string written;
    {
      CerrCapture capture;
      DefaultLogger logger(withSinks(fileSink(tmp.path(), c.sinkKeys)));
      logger.log("agent", LogLevel::WARN, "a|b c");
      // Read while the logger is alive, so the line must have been written without waiting for its
      // destructor.
      written = c.console ? capture.text() : readFile(tmp.file("test.log"));
    }
    const auto lines = splitLines(written);
    // Two start-up lines come first, which puts the probe at index 2.
    ASSERT_EQ(3u, lines.size()) << written;
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(c.pattern))) << lines[2];
    EXPECT_EQ(c.console, fileNames(tmp.path()).empty());
  }
}

TEST(DefaultLoggerTest, LevelNamesArePaddedToFiveCharacters) {
  TempDir tmp;
  {
    DefaultLogger logger(withSinks(fileSink(tmp.path(), R"("level": "trace")")));
    for (int level = 0; level < kNumLogLevels; ++level) logger.log("x", static_cast<LogLevel>(level), "m");
  }
  std::vector<std::string> levels;
  for (const auto& line : allLines(tmp.path())) {
    // The compare picks the probe lines by their last five characters and needs lines of at least
    // that length. The time stamp takes 26 characters and a bar follows it, so the level field
    // starts at offset 27.
    if (line.compare(line.size() - 5, 5, "|x| m") == 0) levels.push_back(line.substr(27, 5));
  }
  const std::vector<std::string> expected = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "FATAL"};
  EXPECT_EQ(expected, levels);
}

// isEnabled answers from the levels recorded per channel expression text and
// the default level; the sinks filter by expression, rule level and their level.
TEST(DefaultLoggerTest, IsEnabledAndSinkFilters) {
  // The two answers are independent: a line can be enabled and still be dropped by the sink, or be
  // refused by isEnabled and still be written when logged directly.
  struct Query {
    const char* channel;
    LogLevel level;
    bool enabled;  // isEnabled
    bool written;  // a line logged directly reaches the file
  };
  struct Case {
    const char* name;
    std::string sinkKeys;
    std::string rules;
    std::vector<Query> queries;
  };
  using L = LogLevel;
  // In the "agent|env" row the DEBUG level is recorded under that whole text. Asking for "agent"
  // finds no such entry and falls back to INFO, so isEnabled says no to DEBUG, yet the sink
  // matches the expression and writes the line. In the first rule row it is the reverse: isEnabled
  // does not look at rules and says yes to agent at INFO, while the sink applies the rule's ERROR
  // and drops it.
  const Case cases[] = {
      {"channel agent at debug",
       R"("channel": "agent", "level": "debug")",
       "",
       {{"agent", L::DEBUG, true, true}, {"agent", L::TRACE, false, false}, {"env", L::DEBUG, false, false},
        {"env", L::ERROR, true, false}}},
      {"expression agent|env",
       R"("channel": "agent|env", "level": "DEBUG")",
       "",
       {{"agent", L::DEBUG, false, true}, {"env", L::DEBUG, false, true}, {"agentx", L::ERROR, true, false}}},
      {"capitalised channel",
       R"("channel": "AGENT", "level": "DEBUG")",
       "",
       {{"agent", L::DEBUG, false, true}, {"Agent", L::DEBUG, false, true}}},
      {"level text with a blank or unknown word reads INFO",
       R"("level": "DEBUG ")",
       "",
       {{"agent", L::DEBUG, false, false}, {"agent", L::INFO, true, true}}},
      {"rule raises the threshold of one channel",
       "",
       R"({"name": "agent", "level": "ERROR"})",
       {{"agent", L::INFO, true, false}, {"agent", L::WARN, true, false}, {"agent", L::ERROR, true, true},
        {"env", L::INFO, true, true}}},
      {"rule lowers the threshold, exclusion still wins",
       "",
       R"({"name": "protobuf", "level": "TRACE"}, {"name": "env", "level": "trace"}, {"name": "", "level": "FATAL"})",
       {{"protobuf", L::TRACE, false, false}, {"protobuf", L::FATAL, true, false}, {"env", L::TRACE, false, true}}},
      {"later rule replaces earlier",
       "",
       R"({"name": "env", "level": "TRACE"}, {"name": "env"})",
       {{"env", L::DEBUG, false, false}, {"env", L::INFO, true, true}}},
      {"empty exclusion takes protobuf",
       R"("filter_channels": "", "level": "TRACE")",
       R"({"name": "protobuf", "level": "TRACE"})",
       {{"protobuf", L::TRACE, true, true}}},
      {"exclusion is case-insensitive and whole-name",
       R"("filter_channels": "HTTP.*")",
       "",
       {{"httpclient", L::INFO, true, false}, {"myhttp", L::INFO, true, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    DefaultLogger logger(withSinks(fileSink(tmp.path(), c.sinkKeys), c.rules));
    for (const auto& q : c.queries) {
      // Channel and level make each probe distinct within its case, so a line left by an earlier
      // query cannot be taken for this one.
      const std::string text = std::string("probe ") + q.channel + " " + kLogLevelNames[static_cast<int>(q.level)];
      EXPECT_EQ(q.enabled, logger.isEnabled(q.channel, q.level)) << text;
      // Logged whatever isEnabled said, so that the sink's own filter is what decides.
      logger.log(q.channel, q.level, text);
      EXPECT_EQ(q.written, hasText(allLines(tmp.path()), "| " + text)) << text;
    }
  }
}

TEST(DefaultLoggerTest, SinkKeysTakeTheirDefaultsOrExactTexts) {
  struct Case {
    const char* sinkKeys;
    bool fileKeepsOldContent;
    bool fileSink;
  };
  // The values are matched exactly: "Overwrite" and "Console" with a capital are not recognised
  // and leave the defaults, which are appending and a file sink. The console row keeps the old
  // content because that sink leaves the file alone.
  const Case cases[] = {
      {R"("mode": "overwrite")", false, true},
      {R"("mode": "Overwrite")", true, true},
      {"", true, true},
      {R"("outputType": "Console")", true, true},
      {R"("outputType": "console")", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinkKeys);
    TempDir tmp;
    { std::ofstream(tmp.file("test.log")) << "old line\n"; }
    // Keeps the lines of the console case out of the test's own output.
    CerrCapture capture;
    DefaultLogger logger(withSinks(fileSink(tmp.path(), c.sinkKeys)));
    const std::string content = readFile(tmp.file("test.log"));
    EXPECT_EQ(c.fileKeepsOldContent, content.rfind("old line\n", 0) == 0) << content;
    EXPECT_EQ(c.fileSink, content.find("Logging initialized") != std::string::npos) << content;
    // Only file sinks contribute a directory; a console sink has none to report even when its
    // configuration names one.
    EXPECT_EQ(c.fileSink ? std::set<std::string>{tmp.path()} : std::set<std::string>{}, logger.logDirectories());
  }
}

TEST(DefaultLoggerTest, EmptySinkListDropsEverything) {
  TempDir tmp;
  // A list that is present but empty differs from an empty configuration: no default sink is made,
  // so the directory given here stays unused. The default level remains INFO, which is why
  // isEnabled still answers yes.
  DefaultLogger logger(R"({"logfiles": []})", tmp.path());
  EXPECT_TRUE(logger.isEnabled("agent", LogLevel::INFO));
  EXPECT_FALSE(logger.isEnabled("agent", LogLevel::DEBUG));
  logger.log("agent", LogLevel::FATAL, "nowhere");
  EXPECT_TRUE(fileNames(tmp.path()).empty());
  EXPECT_TRUE(logger.logDirectories().empty());
}

TEST(DefaultLoggerTest, LastSinkOfAnExpressionSetsItsLevel) {
  TempDir a, b, c;
  DefaultLogger logger(withSinks(fileSink(a.path(), R"("channel": "agent", "level": "TRACE")") + ", " +
                                 fileSink(b.path(), R"("channel": "agent", "level": "ERROR")") + ", " +
                                 fileSink(c.path(), R"("channel": "default", "level": "WARN")")));
  // The first sink would take agent lines from TRACE up, but the second has the same expression
  // and replaces the recorded level with ERROR.
  EXPECT_FALSE(logger.isEnabled("agent", LogLevel::WARN));
  EXPECT_TRUE(logger.isEnabled("agent", LogLevel::ERROR));
  // The channel "default" sets the level for channels without an entry of their own, so env
  // follows the WARN of the third sink.
  EXPECT_FALSE(logger.isEnabled("env", LogLevel::INFO));
  EXPECT_TRUE(logger.isEnabled("env", LogLevel::WARN));
  EXPECT_EQ((std::set<std::string>{a.path(), b.path(), c.path()}), logger.logDirectories());
}

// Every reconfiguration moves what isEnabled answers, for the channel that
// is configured and for every other one.
TEST(DefaultLoggerTest, IsEnabledFollowsEachConfiguration) {
  TempDir a, b;
  DefaultLogger logger(withSinks(fileSink(a.path())));
  EXPECT_FALSE(logger.isEnabled("agent", LogLevel::DEBUG));
  EXPECT_TRUE(logger.isEnabled("agent", LogLevel::INFO));

  // A sink without a "channel" key sets the level for all channels not named elsewhere: env moves
  // to ERROR while agent gets TRACE from its own sink.
  logger.configure(withSinks(fileSink(a.path(), R"("level": "ERROR")") + ", " +
                             fileSink(b.path(), R"("channel": "agent", "level": "TRACE")")));
  EXPECT_TRUE(logger.isEnabled("agent", LogLevel::TRACE));
  EXPECT_FALSE(logger.isEnabled("env", LogLevel::WARN));
  EXPECT_TRUE(logger.isEnabled("env", LogLevel::ERROR));

  // Reverses the two levels, so an answer left over from the step before would be wrong for both
  // channels.
  logger.configure(withSinks(fileSink(a.path(), R"("level": "TRACE")") + ", " +
                             fileSink(b.path(), R"("channel": "agent", "level": "FATAL")")));
  EXPECT_FALSE(logger.isEnabled("agent", LogLevel::ERROR));
  EXPECT_TRUE(logger.isEnabled("agent", LogLevel::FATAL));
  EXPECT_TRUE(logger.isEnabled("env", LogLevel::TRACE));

  // The TRACE default of the last step must not linger: env is back at INFO and DEBUG is off
  // again.
  logger.configure(withSinks(fileSink(a.path())));
  EXPECT_FALSE(logger.isEnabled("env", LogLevel::DEBUG));
  EXPECT_TRUE(logger.isEnabled("env", LogLevel::INFO));
}

// The guarded log statement skips isEnabled for a level below the floor:
// the floor must follow every configuration down as well as up, or lines of
// an enabled level would be lost.
TEST(DefaultLoggerTest, GuardedStatementsFollowEachConfiguration) {
  TempDir a, b;
  const std::string configurations[] = {
      withSinks(fileSink(a.path())),
      withSinks(fileSink(a.path(), R"("level": "ERROR")") + ", " +
                fileSink(b.path(), R"("channel": "agent", "level": "TRACE")")),
      withSinks(fileSink(a.path(), R"("level": "FATAL")")),
      withSinks(fileSink(a.path(), R"("level": "DEBUG")")),
  };
  DefaultLogger logger(configurations[0]);
  EXPECT_FALSE(logger.mayBeEnabled(LogLevel::DEBUG));
  int step = 0;
  for (const auto& configuration : configurations) {
    logger.configure(configuration);
    for (int level = 0; level < kNumLogLevels; ++level) {
      // One channel has an entry of its own in the second configuration, and the other always uses
      // the default level.
      for (const char* channel : {"agent", "env"}) {
        // Checked in one direction only. The floor may let a level through that isEnabled then
        // refuses, which costs a lookup, but it must not stop a level that isEnabled accepts.
        if (logger.isEnabled(channel, static_cast<LogLevel>(level))) {
          EXPECT_TRUE(logger.mayBeEnabled(static_cast<LogLevel>(level))) << "configuration " << step << " level " << level;
        }
      }
    }
    ++step;
  }
  // The last configuration lowers the level from FATAL to DEBUG, so this line is lost if the floor
  // only ever rises. By now step is 4, the number the expected text contains.
  ZENT_LOG(logger, kChannelEnv, LogLevel::DEBUG, "debug line after %1% configurations", step);
  EXPECT_TRUE(hasText(allLines(a.path()), "debug line after 4 configurations"));
}

std::string rotatingSink(const std::string& dir, int maxSize, const std::string& maxFiles) {
  // The %N in the file name is replaced by the rotation counter, giving r_0.log, r_1.log and so
  // on. The file count is passed as text and pasted in as it stands.
  return withSinks(R"({"root_directory": ")" + dir + R"(", "filename": "r_%N.log", "max_size": )" +
                   std::to_string(maxSize) + R"(, "max_files": )" + maxFiles + "}");
}

std::vector<int> counters(const std::string& dir) {
  std::vector<int> out;
  // Skips "r_" and lets stoi stop at the dot, so "r_12.log" gives 12. A name without a number in
  // that place makes stoi throw.
  for (const auto& name : fileNames(dir)) out.push_back(std::stoi(name.substr(2)));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DefaultLoggerTest, RotatesBySizeAndCounterContinuesAfterExistingFiles) {
  TempDir tmp;
  // With time, level and channel in front and a newline behind, such a line takes 101 bytes. Two
  // fit into 300 bytes and a third would not, so twenty lines spread over about ten files.
  const std::string line(60, 'x');
  {
    DefaultLogger logger(rotatingSink(tmp.path(), 300, "100"));
    for (int i = 0; i < 20; ++i) logger.log("agent", LogLevel::INFO, line);
  }
  const auto first = counters(tmp.path());
  ASSERT_GE(first.size(), 4u);
  // The limit of 100 files is never reached, so nothing is deleted and the counters must run from
  // 0 without a gap.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(static_cast<int>(i), first[i]);
  for (const auto& name : fileNames(tmp.path())) EXPECT_LT(fs::file_size(tmp.file(name)), 300u) << name;
  {
    DefaultLogger logger(rotatingSink(tmp.path(), 300, "100"));
    logger.log("agent", LogLevel::INFO, "second run");
  }
  const auto second = counters(tmp.path());
  // Must be an ASSERT: the checks below read first.size() elements of second and one more.
  ASSERT_GT(second.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
  // The second logger neither reopens nor overwrites an old file, but goes on with the next
  // number.
  EXPECT_EQ(first.back() + 1, second[first.size()]);
  EXPECT_NE(std::string::npos, readFile(tmp.file("r_" + std::to_string(second.back()) + ".log")).find("second run"));
}

TEST(DefaultLoggerTest, CollectorKeepsTheDirectoryUnderTheCap) {
  const std::string line(60, 'x');
  // With one file the collector still keeps the newest rotated one.
  for (const auto& [maxFiles, cap] : {std::pair<const char*, std::uintmax_t>{"3", 600}, {"2", 400}, {"1", 400}}) {
    // The caps are file count times 200 bytes, 3 giving 600 and 2 giving 400. For 1 the cap is
    // also 400, one file being written plus one rotated.
    SCOPED_TRACE(maxFiles);
    TempDir tmp;
    const auto total = [&tmp]() {
      std::uintmax_t bytes = 0;
      for (const auto& name : fileNames(tmp.path())) bytes += fs::file_size(tmp.file(name));
      return bytes;
    };
    {
      DefaultLogger logger(rotatingSink(tmp.path(), 200, maxFiles));
      for (int i = 0; i < 40; ++i) {
        // Each line takes 102 or 103 bytes, so two never fit into 200 and every line ends up in a
        // file of its own. The number at the end tells the lines apart.
        logger.log("agent", LogLevel::INFO, line + std::to_string(i));
        // The file being written counts too.
        EXPECT_LE(total(), cap) << "after line " << i;
      }
    }
    EXPECT_LE(total(), cap);
    const auto lines = allLines(tmp.path());
    EXPECT_TRUE(hasText(lines, line + "39"));
    // The start-up lines were in the earliest file, so their absence shows that deletion begins
    // with the oldest.
    EXPECT_FALSE(hasText(lines, "Logging initialized"));
    const auto kept = counters(tmp.path());
    ASSERT_FALSE(kept.empty());
    EXPECT_GT(kept.front(), 0);  // the oldest files went first
  }
}

// 65537 files of 65536 bytes: a cap computed in 32 bits would wrap to 65536
// bytes and delete all but the newest file.
TEST(DefaultLoggerTest, CapIsComputedIn64Bits) {
  TempDir tmp;
  const std::string line(200, 'y');
  {
    DefaultLogger logger(rotatingSink(tmp.path(), 65536, "65537"));
    // Each line takes 241 bytes and 271 of them fit into a file, so 1200 lines fill about five.
    // The start-up line can only be found afterwards if the first file was kept.
    for (int i = 0; i < 1200; ++i) logger.log("agent", LogLevel::INFO, line);
  }
  EXPECT_GE(counters(tmp.path()).size(), 3u);
  EXPECT_TRUE(hasText(allLines(tmp.path()), "Logging initialized"));
}

TEST(DefaultLoggerTest, UnreadableNumbersTakeTheirDefaults) {
  // A "max_size" that does not read as a whole number keeps 5242880, so these
  // lines stay in one file; "max_files" of 1 would otherwise cap it at 100.
  for (const char* size : {R"("100KB")", "100.5", R"("")", "99999999999"}) {
    SCOPED_TRACE(size);
    TempDir tmp;
    {
      DefaultLogger logger(withSinks(R"({"root_directory": ")" + tmp.path() +
                                     R"(", "filename": "r_%N.log", "max_files": 1, "max_size": )" + size + "}"));
      for (int i = 0; i < 20; ++i) logger.log("agent", LogLevel::INFO, std::string(50, 'z'));
    }
    // A second file would mean that some smaller size had been read from the text, such as 100
    // from "100KB".
    EXPECT_EQ(1u, counters(tmp.path()).size());
    // Twenty lines and the two start-up lines. Unlike a value of 0 or less, an unreadable one adds
    // no warning line.
    EXPECT_EQ(22u, allLines(tmp.path()).size());
  }
}

// A size or count of 0 or less would remove a bound: each is refused with a
// warning and its default is used.
TEST(DefaultLoggerTest, SizesAndCountsOfZeroOrLessTakeTheirDefaultsWithAWarning) {
  // "max_size": 5242880 keeps these lines in one file, where 0 would rotate
  // at every line (and "max_files" of 1 delete them) and -1 never rotate.
  for (const char* size : {"0", "-1", "-2147483648"}) {
    SCOPED_TRACE(size);
    TempDir tmp;
    {
      DefaultLogger logger(withSinks(R"({"root_directory": ")" + tmp.path() +
                                     R"(", "filename": "r_%N.log", "max_files": 1, "max_size": )" + size + "}"));
      for (int i = 0; i < 20; ++i) logger.log("agent", LogLevel::INFO, std::string(50, 'z'));
    }
    EXPECT_EQ(1u, counters(tmp.path()).size());
    const auto lines = allLines(tmp.path());
    // Twenty lines, two start-up lines and the warning.
    EXPECT_EQ(23u, lines.size());
    EXPECT_TRUE(hasText(lines, std::string("| Ignoring log file setting \"max_size\": ") + size +
                                   " is not above 0; using 5242880"));
  }
  // "max_files": 10 caps the directory at ten files' worth, where 0 would
  // delete every rotated file and -1 wrap to no cap at all.
  for (const char* files : {"0", "-1"}) {
    SCOPED_TRACE(files);
    TempDir tmp;
    {
      DefaultLogger logger(rotatingSink(tmp.path(), 200, files));
      // Read before the loop below, because the rotation it causes deletes the oldest files and
      // the warning with them.
      EXPECT_TRUE(hasText(allLines(tmp.path()), std::string("| Ignoring log file setting \"max_files\": ") + files +
                                                    " is not above 0; using 10"));
      // At 101 bytes a line each file holds only one, so about 10000 bytes are written in all,
      // five times the expected cap.
      for (int i = 0; i < 100; ++i) logger.log("agent", LogLevel::INFO, std::string(60, 'x'));
    }
    std::uintmax_t total = 0;
    for (const auto& name : fileNames(tmp.path())) total += fs::file_size(tmp.file(name));
    // The default cap is 10 times 200 bytes. Staying under 2000 rules out a missing cap, and
    // staying over 1000 rules out one that keeps just the newest file or two.
    EXPECT_LE(total, 2000u);
    EXPECT_GT(total, 1000u);
  }
}

TEST(DefaultLoggerTest, OnLoggingErrorTurnsThisLoggerOffOnce) {
  TempDir tmp, otherTmp;
  CerrCapture capture;
  DefaultLogger logger(withSinks(fileSink(tmp.path())));
  DefaultLogger other(withSinks(fileSink(otherTmp.path())));
  logger.onLoggingError("disk on fire");
  logger.onLoggingError("again");
  // Compared as a whole, so the second call must have printed nothing.
  EXPECT_EQ("Severe error encountered in quabrine logging: disk on fire. Logging is now disabled\n", capture.text());
  // FATAL is the highest level, so a no here means the level check lets nothing through any more.
  EXPECT_FALSE(logger.isEnabled("agent", LogLevel::FATAL));
  // Called without asking isEnabled first, so log itself has to drop the line.
  logger.log("agent", LogLevel::FATAL, "after the error");
  other.log("agent", LogLevel::FATAL, "other logger");
  EXPECT_FALSE(hasText(allLines(tmp.path()), "after the error"));
  EXPECT_TRUE(hasText(allLines(otherTmp.path()), "other logger"));
}

}  // namespace
}  // namespace agent
}  // namespace zent
