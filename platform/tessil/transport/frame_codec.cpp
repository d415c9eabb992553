/*
 * Converts frame headers between FrameHeader and their 20 little-endian wire bytes, and builds
 * whole frames as byte vectors. The length field can be read and checked from the first four bytes
 * alone, so a frame that is too large is refused before the rest is read; decodeFrameHeader then
 * reads and checks all 20. Writers go through makeFrameHeader, which derives the length field, and
 * then encodeFrame.
 */
#include "tessil/transport/frame_codec.h"

#include <cstring>

namespace tessil {

namespace {

void storeUint16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void storeUint32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The bytes are promoted to int before the shift, so at[1] << 8 stays in range: bytes 0x34 then
// 0x12 give 0x1234.
uint16_t loadUint16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

uint32_t loadUint32(const uint8_t* at) {
  // Each byte is widened to uint32_t first, because shifting an int-promoted byte by 24 could
  // reach the sign bit.
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Accepts only 1 through 3, from kTransaction to kConnect, so it relies on the enum's values
// staying contiguous.
bool knownKind(uint16_t kind) {
  return kind >= static_cast<uint16_t>(FrameKind::kTransaction) &&
         kind <= static_cast<uint16_t>(FrameKind::kConnect);
}

}  // namespace

FrameHeader makeFrameHeader(FrameKind kind, uint32_t codeOrStatus, uint32_t flagsOrSequence, uint32_t target,
                            size_t payloadSize, uint16_t descriptorCount) {
  FrameHeader header;
  // For a 100-byte payload this gives 16 + 100 = 116. The cast truncates without warning, so
  // payloadSize must stay within kMaxParcelSize.
  header.length = static_cast<uint32_t>(kFrameHeaderSize - 4 + payloadSize);
  header.kind = static_cast<uint16_t>(kind);
  header.descriptorCount = descriptorCount;
  header.codeOrStatus = codeOrStatus;
  header.flagsOrSequence = flagsOrSequence;
  header.target = target;
  return header;
}

void encodeFrameHeader(const FrameHeader& header, uint8_t* at) {
  storeUint32(at, header.length);
  storeUint16(at + 4, header.kind);
  storeUint16(at + 6, header.descriptorCount);
  storeUint32(at + 8, header.codeOrStatus);
  storeUint32(at + 12, header.flagsOrSequence);
  storeUint32(at + 16, header.target);
}

uint32_t decodeFrameLength(const uint8_t* at) { return loadUint32(at); }

Status checkFrameLength(uint32_t length) {
  if (length > kMaxFrameLength) return STATUS_MESSAGE_TOO_LARGE;
  if (length < kFrameHeaderSize - 4) return STATUS_BAD_MESSAGE;
  return STATUS_OK;
}

Status decodeFrameHeader(const uint8_t* at, FrameHeader* header) {
  header->length = loadUint32(at);
  header->kind = loadUint16(at + 4);
  header->descriptorCount = loadUint16(at + 6);
  header->codeOrStatus = loadUint32(at + 8);
  header->flagsOrSequence = loadUint32(at + 12);
  header->target = loadUint32(at + 16);
  // Every field is filled before any check, so on failure the header still holds exactly what
  // arrived.
  const Status status = checkFrameLength(header->length);
  if (status != STATUS_OK) return status;
  // The descriptor limit applies to every kind; only connect frames must carry exactly one.
  if (!knownKind(header->kind) || header->descriptorCount > kMaxFrameDescriptors) return STATUS_BAD_MESSAGE;
  if (header->kind == static_cast<uint16_t>(FrameKind::kConnect) && header->descriptorCount != 1) {
    return STATUS_BAD_MESSAGE;
  }
  return STATUS_OK;
}

std::vector<uint8_t> encodeFrame(const FrameHeader& header, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> bytes(kFrameHeaderSize + size);
  encodeFrameHeader(header, bytes.data());
  // Skipping memcpy for an empty payload avoids passing it the default null pointer.
  if (size != 0) std::memcpy(bytes.data() + kFrameHeaderSize, payload, size);
  return bytes;
}

std::vector<uint8_t> encodeFrame(FrameKind kind, uint32_t codeOrStatus, uint32_t flagsOrSequence,
                                 uint32_t target, const uint8_t* payload, size_t size,
                                 uint16_t descriptorCount) {
  return encodeFrame(makeFrameHeader(kind, codeOrStatus, flagsOrSequence, target, size, descriptorCount),
                     payload, size);
}

}  // namespace tessil
