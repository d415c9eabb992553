#pragma once

#include <cstddef>
#include <cstdint>

#include "tessil/base/status.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/deadline.h"
#include "tessil/transport/frame.h"

namespace tessil {

/// Called with each frame that arrives while a caller waits for its reply and is not that reply; a status
/// other than STATUS_OK ends the wait with that status.
using FrameSideHandler = Status (*)(void* context, Frame& frame);

/// Sends a transaction frame and, unless `flags` has kFrameFlagOneWay, waits until the deadline for the
/// reply frame, which is stored in `reply`. Frames of other kinds go to `onOther` when given and are a
/// STATUS_BAD_MESSAGE otherwise, as is a reply to another transaction. Returns the transport's status, not
/// the reply's. A STATUS_TIMED_OUT with nothing left queued on the channel came while waiting for the reply.
[[nodiscard]] Status exchangeTransaction(Channel& channel, uint32_t code, uint32_t flags,
                                         const uint8_t* payload, size_t size, Deadline deadline, Frame* reply,
                                         FrameSideHandler onOther = nullptr, void* context = nullptr);

/// exchangeTransaction for the service with handle `target` in the process at the other end of `channel`.
[[nodiscard]] Status exchangeTargetedTransaction(Channel& channel, uint32_t target, uint32_t code,
                                                 uint32_t flags, const uint8_t* payload, size_t size,
                                                 Deadline deadline, Frame* reply);

}  // namespace tessil
