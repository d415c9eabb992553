#include "tessil/transport/transaction_exchange.h"

#include <poll.h>

#include "tessil/transport/socket.h"

namespace tessil {

namespace {

Status exchange(Channel& channel, uint32_t target, uint32_t code, uint32_t flags, const uint8_t* payload,
                size_t size, Deadline deadline, Frame* reply, FrameSideHandler onOther, void* context) {
  Status status = channel.queueFrame(FrameKind::kTransaction, code, flags, payload, size, UniqueFd(), target);
  if (status == STATUS_OK) status = channel.sendAll(deadline);
  if (status != STATUS_OK || (flags & kFrameFlagOneWay) != 0) return status;
  // The reply needs the peer to run first, so a read now would only find nothing: waiting first saves that
  // system call on every exchange.
  if (!channel.hasFrame()) {
    status = waitForEvents(channel.fd(), POLLIN, deadline);
    if (status != STATUS_OK) return status;
  }
  while (true) {
    status = channel.receiveFrame(reply, deadline);
    if (status != STATUS_OK) return status;
    // A reply to anything but this request (an answer sent twice, or one that came too late) means the two
    // ends no longer agree on what is answered: nothing on the stream can be trusted any more.
    if (reply->kind == FrameKind::kReply) {
      return reply->sequence == channel.lastTransactionSent() ? STATUS_OK : STATUS_BAD_MESSAGE;
    }
    status = onOther != nullptr ? onOther(context, *reply) : STATUS_BAD_MESSAGE;
    if (status != STATUS_OK) return status;
  }
}

}  // namespace

Status exchangeTransaction(Channel& channel, uint32_t code, uint32_t flags, const uint8_t* payload,
                           size_t size, Deadline deadline, Frame* reply, FrameSideHandler onOther,
                           void* context) {
  return exchange(channel, 0, code, flags, payload, size, deadline, reply, onOther, context);
}

Status exchangeTargetedTransaction(Channel& channel, uint32_t target, uint32_t code, uint32_t flags,
                                   const uint8_t* payload, size_t size, Deadline deadline, Frame* reply) {
  return exchange(channel, target, code, flags, payload, size, deadline, reply, nullptr, nullptr);
}

}  // namespace tessil
