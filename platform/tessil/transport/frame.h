#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"

namespace tessil {

/// The largest parcel that travels in one frame: 1 MiB.
constexpr size_t kMaxParcelSize = 1024 * 1024;

/// Every frame starts with 20 bytes, little-endian: uint32 length (of what follows the length field),
/// uint16 kind, uint16 descriptor count, uint32 code or status, uint32 flags or sequence number, uint32
/// target; the payload follows.
constexpr size_t kFrameHeaderSize = 20;

/// The most descriptors one frame carries: a transaction or a reply 0 up to this, a connect frame exactly 1.
constexpr size_t kMaxFrameDescriptors = 16;

/// The largest value of the length field: a frame with a parcel of kMaxParcelSize bytes.
constexpr uint32_t kMaxFrameLength = kMaxParcelSize + kFrameHeaderSize - 4;

/// The bit of a transaction's flags that asks for no reply.
constexpr uint32_t kFrameFlagOneWay = 0x1;

/// What a frame carries.
enum class FrameKind : uint16_t {
  /// A request: its code, its flags, and the request parcel as payload. On a connection to a service's
  /// process, the target is the handle of the service it is for; 0 otherwise.
  kTransaction = 1,
  /// The answer to a transaction: its status (in the code's place), the sequence number of the transaction it
  /// answers (in the flags' place), and the reply parcel as payload. The transactions sent one way on a
  /// connection are numbered from 1 in the order they are sent, one-way ones included, wrapping at 2^32.
  kReply = 2,
  /// From the service manager to a service's process: carries one descriptor, a new connection from a client
  /// to that process, over which it may call any of the process's services. Code, flags and target 0, no
  /// payload.
  kConnect = 3,
};

/// One decoded frame. The decoder fills the fields of the frame's kind and leaves the others at 0.
struct Frame {
  FrameKind kind = FrameKind::kTransaction;
  /// A transaction's code.
  uint32_t code = 0;
  /// A transaction's flags (kFrameFlagOneWay).
  uint32_t flags = 0;
  /// A reply's status.
  Status status = STATUS_OK;
  /// A transaction's target: the handle of the service it is for, 0 when it is for none.
  uint32_t target = 0;
  /// For a transaction received, its sequence number on the connection; for a reply, the number of the
  /// transaction it answers.
  uint32_t sequence = 0;
  std::vector<uint8_t> payload;
  /// The descriptors the frame carried, in the order they were sent.
  std::vector<UniqueFd> descriptors;
  /// The frame announced descriptors that the kernel could not hand over, or handed over only some of,
  /// because this process had no descriptor free: the frame then has none (those that came were closed), and
  /// the rest of it is whole.
  bool descriptorLost = false;
};

}  // namespace tessil
