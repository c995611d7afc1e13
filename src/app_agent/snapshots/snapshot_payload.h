#pragma once

// Packing of a transaction snapshot's call-graph payload: the payload is
// serialised to the wire format and gzip-compressed into the snapshot's
// snapshotData, which the snapshot manager counts and the controller gets
// unchanged.

#include <cstddef>
#include <string>

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class RequestSegmentData;
class DotnetTransactionSnapshotDataWrapper;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

class Logger;

// Largest serialised payload that is packed: 16 MiB.
constexpr std::size_t kMaxSnapshotPayloadBytes = 16u * 1024u * 1024u;

// Appends the gzip stream (RFC 1952) of the input to output: no name, no
// comment, modification time 0, extra flags 2, operating system 255, then a
// raw deflate stream at level 9 with a 15-bit window, memory level 8 and the
// default strategy, then the CRC-32 and length trailer. The same input always
// gives the same bytes. Throws what the compressor throws.
void gzipCompress(const std::string& input, std::string& output);

// Serialises the payload, compresses it and writes compressedData,
// isCompressed = true and originalLength (the serialised length) into the
// snapshot's snapshotData, creating it when absent; its other fields stay.
// Refuses, with a warning and without touching the snapshot, a payload whose
// serialised form exceeds kMaxSnapshotPayloadBytes or which nests deeper than
// the protobuf parser accepts, and a compressor failure. Returns whether the
// payload was packed. Never throws.
bool packSnapshotPayload(Logger& logger, com::corvanthine::ee::dto::pb::RequestSegmentData& rsd,
                         const com::corvanthine::ee::dto::pb::DotnetTransactionSnapshotDataWrapper& payload);

}  // namespace agent
}  // namespace zent
