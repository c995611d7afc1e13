/*
 * Turns a call-graph payload into gzip bytes inside an RSD. packSnapshotPayload checks nesting
 * depth, then size, then serializes and compresses into local strings, and touches the RSD only
 * once all of that has succeeded. Every failure it detects or catches is logged as a warning and
 * returned as false.
 */
#include "app_agent/snapshots/snapshot_payload.h"

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "agent/protobuf_util.h"

namespace zent {
namespace agent {

namespace pb = com::corvanthine::ee::dto::pb;
namespace io = boost::iostreams;

namespace {

constexpr std::streamsize kCompressorBufferSize = 4096;

// Whether some message inside nests more than maxDepth levels below the top
// one. Walks without recursion and stops descending past the limit, so a
// payload built deeper than any stack allows is measured safely.
bool nestsDeeperThan(const google::protobuf::Message& top, int maxDepth) {
  std::vector<std::pair<const google::protobuf::Message*, int>> pending{{&top, 0}};
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  while (!pending.empty()) {
    // Copies the entry, since pop_back on the next line destroys the original.
    const auto [message, depth] = pending.back();
    pending.pop_back();
    const auto* reflection = message->GetReflection();
    fields.clear();
    reflection->ListFields(*message, &fields);
    for (const auto* field : fields) {
      if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      // Tested before anything is pushed, so no message below maxDepth is visited. With maxDepth
      // 2, a set message field in a grandchild of top gives 2 + 1 > 2 and ends the walk.
      if (depth + 1 > maxDepth) return true;
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(*message, field);
        for (int i = 0; i < n; ++i) pending.emplace_back(&reflection->GetRepeatedMessage(*message, field, i), depth + 1);
      } else {
        pending.emplace_back(&reflection->GetMessage(*message, field), depth + 1);
      }
    }
  }
  return false;
}

}  // namespace

// Appends to output without clearing it, so the caller passes an empty string. The compressor is
// pushed before the source because a filtering stream's device comes last and completes the chain;
// the copy then pulls the input through the compressor. The source refers to input's bytes without
// copying them.
void gzipCompress(const std::string& input, std::string& output) {
  io::gzip_params params(io::gzip::best_compression, io::zlib::deflated, 15, 8, io::zlib::default_strategy);
  io::filtering_istream in;
  in.push(io::gzip_compressor(params, kCompressorBufferSize));
  in.push(io::array_source(input.data(), input.size()));
  io::copy(in, io::back_inserter(output), kCompressorBufferSize);
}

bool packSnapshotPayload(Logger& logger, pb::RequestSegmentData& rsd,
                         const pb::DotnetTransactionSnapshotDataWrapper& payload) {
  try {
    // Uses protobuf's default parsing depth, beyond which a reader with default settings rejects
    // the message. The check has to come before ByteSizeLong and serialization, which themselves
    // recurse through nested messages.
    const int maxDepth = google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit();
    if (nestsDeeperThan(payload, maxDepth)) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::WARN,
               "Snapshot payload of %1% nests deeper than %2% levels and is not sent", rsd.requestguid(), maxDepth);
      return false;
    }
    const std::size_t size = payload.ByteSizeLong();
    // Checked before the buffer is allocated, so an oversized payload costs neither that memory
    // nor the compression.
    if (size > kMaxSnapshotPayloadBytes) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::WARN,
               "Snapshot payload of %1% has %2% bytes, more than the limit of %3%, and is not sent",
               rsd.requestguid(), size, kMaxSnapshotPayloadBytes);
      return false;
    }
    std::string serialized(size, '\0');
    if (!serializeToArray(payload, serialized.empty() ? nullptr : &serialized[0], size)) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, "Unable to serialize snapshot payload of %1%",
               rsd.requestguid());
      return false;
    }
    std::string compressed;
    gzipCompress(serialized, compressed);
    auto* data = rsd.mutable_snapshotdata();
    data->set_compresseddata(std::move(compressed));
    data->set_iscompressed(true);
    // Records the length before compression; the size check above bounds the value that is
    // narrowed to 32 bits here.
    data->set_originallength(static_cast<std::int32_t>(size));
    return true;
  } catch (const std::exception& e) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, "Unable to compress snapshot payload: %1%", e.what());
  } catch (...) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, "Unable to compress snapshot payload: %1%", "unknown error");
  }
  return false;
}

}  // namespace agent
}  // namespace zent
