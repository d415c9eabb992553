#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/deadline.h"
#include "tessil/transport/frame.h"

namespace tessil {

/// Sends a transaction frame and, unless `flags` has kFrameFlagOneWay, waits until the deadline for the
/// reply frame, which is stored in `reply`. A frame of another kind, or a reply to another transaction, is
/// STATUS_BAD_MESSAGE. Returns the transport's status, not
/// the reply's. A STATUS_TIMED_OUT with nothing left queued on the channel came while waiting for the reply.
[[nodiscard]] Status exchangeTransaction(Channel& channel, uint32_t code, uint32_t flags,
                                         const uint8_t* payload, size_t size, Deadline deadline,
                                         Frame* reply);

/// exchangeTransaction for the object with handle `target` in the process at the other end of `channel`, with
/// `descriptors` attached to the request.
[[nodiscard]] Status exchangeTargetedTransaction(Channel& channel, uint32_t target, uint32_t code,
                                                 uint32_t flags, const uint8_t* payload, size_t size,
                                                 std::vector<UniqueFd> descriptors, Deadline deadline,
                                                 Frame* reply);

}  // namespace tessil
