#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/transport/frame.h"

namespace tessil {

/// The words of a frame header as they travel, unchecked: tests and fuzzers may write any value.
struct FrameHeader {
  /// The bytes after the length field: kFrameHeaderSize - 4 plus the payload's size.
  uint32_t length = 0;
  uint16_t kind = 0;
  uint16_t descriptorCount = 0;
  /// A transaction's code or a reply's status.
  uint32_t codeOrStatus = 0;
  /// A transaction's flags or the sequence number a reply answers.
  uint32_t flagsOrSequence = 0;
  uint32_t target = 0;
};

/// The header of a frame of `kind` with a payload of `payloadSize` bytes (at most kMaxParcelSize) that
/// carries `descriptorCount` descriptors.
FrameHeader makeFrameHeader(FrameKind kind, uint32_t codeOrStatus, uint32_t flagsOrSequence, uint32_t target,
                            size_t payloadSize, uint16_t descriptorCount = 0);

/// Writes the header's kFrameHeaderSize bytes at `at`, little-endian.
void encodeFrameHeader(const FrameHeader& header, uint8_t* at);

/// Checks a frame's length field alone, as soon as its four bytes are in: STATUS_MESSAGE_TOO_LARGE above
/// kMaxFrameLength, STATUS_BAD_MESSAGE below the header's size.
[[nodiscard]] Status checkFrameLength(uint32_t length);

/// Reads the little-endian length field at `at`.
uint32_t decodeFrameLength(const uint8_t* at);

/// Reads and checks the kFrameHeaderSize bytes at `at`: the length as checkFrameLength does, then
/// STATUS_BAD_MESSAGE for an unknown kind, a descriptor count above kMaxFrameDescriptors, or a connect frame
/// whose count is not 1.
[[nodiscard]] Status decodeFrameHeader(const uint8_t* at, FrameHeader* header);

/// A whole frame: the header's bytes, then the payload's. The length field is the header's as given, so that
/// tests can write frames that lie about it.
std::vector<uint8_t> encodeFrame(const FrameHeader& header, const uint8_t* payload = nullptr,
                                 size_t size = 0);

/// A whole, well-formed frame.
std::vector<uint8_t> encodeFrame(FrameKind kind, uint32_t codeOrStatus, uint32_t flagsOrSequence,
                                 uint32_t target, const uint8_t* payload, size_t size,
                                 uint16_t descriptorCount = 0);

}  // namespace tessil
