/*
 * Checks how a call graph message is packed into a request segment as gzip bytes plus its original
 * length, and when packing is refused. The builders make wide, deep or exactly sized payloads;
 * packSnapshotPayload compresses them, and gunzip with a parse turns the bytes back into a message
 * for comparison. A payload nested too deeply or too large must leave the segment without snapshot
 * data and log one warning that names the request GUID.
 */
#include "app_agent/snapshots/snapshot_payload.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/protobuf_util.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

namespace pb = com::corvanthine::ee::dto::pb;
using testing::CapturingLogger;

// Inflates a gzip stream, refusing more than limit output bytes.
bool gunzip(const std::string& in, std::string& out, std::size_t limit = 64u << 20) {
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib accept a gzip wrapper only, so raw deflate or zlib framing
  // fails here.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buffer[4096];
  int rc = Z_OK;
  // Truncated input ends the loop too: once no progress is possible, inflate returns Z_BUF_ERROR
  // instead of Z_OK.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
    if (out.size() > limit) break;
  }
  inflateEnd(&zs);
  // Bytes left over after the gzip trailer count as failure, so a test also notices trailing
  // garbage.
  return rc == Z_STREAM_END && zs.avail_in == 0;
}

// The children differ in class name and time, so a lost or reordered element would show up in the
// comparison.
pb::DotnetTransactionSnapshotDataWrapper graph(int elements) {
  pb::DotnetTransactionSnapshotDataWrapper payload;
  auto* root = payload.mutable_cgwrapper()->mutable_callgraph()->mutable_root();
  root->set_name("root");
  for (int i = 0; i < elements; ++i) {
    auto* child = root->add_children();
    child->set_classname("Class" + std::to_string(i));
    child->set_methodname("method");
    child->set_timespentinmillisec(i);
  }
  return payload;
}

// A call element chain that puts the innermost element depth levels below the
// payload message.
pb::DotnetTransactionSnapshotDataWrapper nested(int depth) {
  pb::DotnetTransactionSnapshotDataWrapper payload;
  // payload -> cgWrapper -> callGraph -> root: three levels.
  auto* element = payload.mutable_cgwrapper()->mutable_callgraph()->mutable_root();
  // The root already sits at level 3, so nested(100) adds 97 elements below it and names the last
  // one.
  for (int level = 3; level < depth; ++level) element = element->add_children();
  element->set_name("deepest");
  return payload;
}

// The explicit length is needed because the literal contains NULs; built from the pointer alone,
// the string would end after three bytes.
const std::string kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);

TEST(SnapshotPayloadTest, HeaderRoundTripAndStableBytes) {
  CapturingLogger logger;
  const auto payload = graph(50);
  pb::RequestSegmentData rsd;
  ASSERT_TRUE(packSnapshotPayload(logger, rsd, payload));
  const auto& data = rsd.snapshotdata();
  ASSERT_TRUE(data.iscompressed());
  EXPECT_EQ(kHeader, data.compresseddata().substr(0, 10));
  EXPECT_FALSE(data.has_callgraph());
  EXPECT_FALSE(data.has_callerstack());

  std::string inflated;
  ASSERT_TRUE(gunzip(data.compresseddata(), inflated));
  EXPECT_EQ(static_cast<std::size_t>(data.originallength()), inflated.size());
  pb::DotnetTransactionSnapshotDataWrapper back;
  ASSERT_TRUE(parseMessage(back, inflated.data(), inflated.size()));
  EXPECT_TRUE(messagesEqual(payload, back));

  pb::RequestSegmentData again;
  ASSERT_TRUE(packSnapshotPayload(logger, again, payload));
  // Equal input must give equal bytes, so nothing that varies between calls, such as a timestamp,
  // may enter the stream.
  EXPECT_EQ(data.compresseddata(), again.snapshotdata().compresseddata());
  EXPECT_TRUE(logger.lines().empty());
}

TEST(SnapshotPayloadTest, EmptyPayloadAndFieldsKept) {
  CapturingLogger logger;
  pb::RequestSegmentData rsd;
  // Packing overwrites the length and the compressed bytes but must leave other fields of existing
  // snapshot data, here the caller stack, as they were.
  rsd.mutable_snapshotdata()->mutable_callerstack()->add_callelements()->set_name("kept");
  rsd.mutable_snapshotdata()->set_originallength(99);
  rsd.mutable_snapshotdata()->set_compresseddata("old");
  ASSERT_TRUE(packSnapshotPayload(logger, rsd, pb::DotnetTransactionSnapshotDataWrapper()));
  const auto& data = rsd.snapshotdata();
  EXPECT_EQ(0, data.originallength());
  EXPECT_EQ("kept", data.callerstack().callelements(0).name());
  EXPECT_EQ(kHeader, data.compresseddata().substr(0, 10));
  // Header, the empty final deflate block, CRC and length.
  EXPECT_EQ(20u, data.compresseddata().size());
  std::string inflated;
  EXPECT_TRUE(gunzip(data.compresseddata(), inflated));
  EXPECT_TRUE(inflated.empty());
}

TEST(SnapshotPayloadTest, GzipOfRawBytes) {
  std::string input;
  // The largest product, 99999 * 7919, still fits a 32-bit int. The values run from 0 to 250, so
  // NULs and bytes above 127 are covered.
  for (int i = 0; i < 100000; ++i) input.push_back(static_cast<char>(i * 7919 % 251));
  // gzipCompress appends to its output, so the six bytes already there must survive and the stream
  // starts at offset 6.
  std::string out = "prefix";
  gzipCompress(input, out);
  EXPECT_EQ("prefix", out.substr(0, 6));
  EXPECT_EQ(kHeader, out.substr(6, 10));
  std::string inflated;
  ASSERT_TRUE(gunzip(out.substr(6), inflated));
  EXPECT_EQ(input, inflated);
}

// Payloads as outside data can make them: text that is not UTF-8, NULs, many
// children; packed bytes always parse back to the same message.
TEST(SnapshotPayloadTest, MalformedTextsAndManyChildren) {
  CapturingLogger logger;
  pb::DotnetTransactionSnapshotDataWrapper payload;
  auto* root = payload.mutable_cgwrapper()->mutable_callgraph()->mutable_root();
  // The length of 7 keeps the embedded NUL and the three letters and the byte behind it.
  root->set_name(std::string("\xff\xfe\0bad\xc3", 7));
  root->add_names(std::string(3, '\0'));
  for (int i = 0; i < 100000; ++i) root->add_children();
  payload.mutable_cgwrapper()->add_callelementwrappers()->set_numofchildren(2147483647);
  pb::RequestSegmentData rsd;
  ASSERT_TRUE(packSnapshotPayload(logger, rsd, payload));
  std::string inflated;
  ASSERT_TRUE(gunzip(rsd.snapshotdata().compresseddata(), inflated));
  pb::DotnetTransactionSnapshotDataWrapper back;
  // A partial parse does not insist on required fields, which the bare children leave unset if
  // there are any.
  ASSERT_TRUE(back.ParsePartialFromString(inflated));
  EXPECT_EQ(100000, back.cgwrapper().callgraph().root().children_size());
  EXPECT_EQ(root->name(), back.cgwrapper().callgraph().root().name());
}

TEST(SnapshotPayloadTest, NestingAtTheParserLimitPacksBeyondIsRefused) {
  CapturingLogger logger;
  const int limit = 100;  // the protobuf parser's default recursion limit
  {
    const auto payload = nested(limit);
    pb::RequestSegmentData rsd;
    ASSERT_TRUE(packSnapshotPayload(logger, rsd, payload));
    std::string inflated;
    ASSERT_TRUE(gunzip(rsd.snapshotdata().compresseddata(), inflated));
    pb::DotnetTransactionSnapshotDataWrapper back;
    EXPECT_TRUE(parseMessage(back, inflated.data(), inflated.size()));
  }
  {
    // One level more would not parse at the controller either.
    std::string bytes;
    // Serializing has no depth limit, so a message that the parser rejects can still be written;
    // packing has to check the depth itself.
    ASSERT_TRUE(nested(limit + 1).SerializeToString(&bytes));
    pb::DotnetTransactionSnapshotDataWrapper back;
    EXPECT_FALSE(parseMessage(back, bytes.data(), bytes.size()));
  }
  // 101 is the first refused depth, 3000 one far beyond it; both must give the same warning and
  // leave the segment untouched.
  for (int depth : {limit + 1, 3000}) {
    logger.clear();
    pb::RequestSegmentData rsd;
    rsd.set_requestguid("g");
    EXPECT_FALSE(packSnapshotPayload(logger, rsd, nested(depth)));
    EXPECT_FALSE(rsd.has_snapshotdata());
    EXPECT_TRUE(logger.has("agent", LogLevel::WARN, "Snapshot payload of g nests deeper than 100 levels and is not sent"));
  }
}

TEST(SnapshotPayloadTest, SizeBound) {
  CapturingLogger logger;
  // A name field on the root: payload tag+len (2 + 4 bytes) around cgWrapper,
  // callGraph and root, each with a tag and a length.
  auto sized = [](std::size_t total) {
    // The first name is too long on purpose: the bytes by which the message exceeds total are the
    // framing overhead, and the second name is shortened by that amount.
    pb::DotnetTransactionSnapshotDataWrapper payload;
    auto* root = payload.mutable_cgwrapper()->mutable_callgraph()->mutable_root();
    root->set_name(std::string(total, 'x'));
    const std::size_t over = payload.ByteSizeLong() - total;
    // Length prefixes are varints, so a shorter name can shrink them and leave the message
    // slightly under total; the loop then fills the gap.
    root->set_name(std::string(total - over, 'x'));
    while (payload.ByteSizeLong() < total) root->mutable_name()->push_back('x');
    return payload;
  };
  auto under = sized(kMaxSnapshotPayloadBytes);
  ASSERT_EQ(kMaxSnapshotPayloadBytes, under.ByteSizeLong());
  pb::RequestSegmentData rsd;
  // The bound is inclusive: a payload of exactly 16777216 bytes is still packed.
  EXPECT_TRUE(packSnapshotPayload(logger, rsd, under));
  EXPECT_EQ(static_cast<std::int32_t>(kMaxSnapshotPayloadBytes), rsd.snapshotdata().originallength());

  // The length prefixes keep their width here, so one more character makes the message exactly one
  // byte larger, 16777217.
  under.mutable_cgwrapper()->mutable_callgraph()->mutable_root()->mutable_name()->push_back('x');
  ASSERT_EQ(kMaxSnapshotPayloadBytes + 1, under.ByteSizeLong());
  pb::RequestSegmentData refused;
  refused.set_requestguid("g");
  EXPECT_FALSE(packSnapshotPayload(logger, refused, under));
  EXPECT_FALSE(refused.has_snapshotdata());
  EXPECT_TRUE(logger.has("agent", LogLevel::WARN,
                         "Snapshot payload of g has 16777217 bytes, more than the limit of 16777216, and is not sent"));
}

}  // namespace
}  // namespace agent
}  // namespace zent
