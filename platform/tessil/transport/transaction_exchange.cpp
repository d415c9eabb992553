#include "tessil/transport/transaction_exchange.h"

#include <poll.h>

#include "tessil/transport/socket.h"

namespace tessil {

namespace {

Status exchange(Channel& channel, uint32_t target, uint32_t code, uint32_t flags, const uint8_t* payload,
                size_t size, std::vector<UniqueFd> descriptors, Deadline deadline, Frame* reply) {
  Status status =
      channel.queueFrame(FrameKind::kTransaction, code, flags, payload, size, std::move(descriptors), target);
  if (status == STATUS_OK) status = channel.sendAll(deadline);
  if (status != STATUS_OK || (flags & kFrameFlagOneWay) != 0) return status;
  // The reply needs the peer to run first, so a read now would only find nothing: waiting first saves that
  // system call on every exchange.
  if (!channel.hasFrame()) {
    status = waitForEvents(channel.fd(), POLLIN, deadline);
    if (status != STATUS_OK) return status;
  }
  status = channel.receiveFrame(reply, deadline);
  if (status != STATUS_OK) return status;
  // A frame of another kind, or a reply to anything but this request (an answer sent twice, or one that came
  // too late), means the two ends no longer agree on what is answered: nothing on the stream can be trusted
  // any more.
  if (reply->kind != FrameKind::kReply || reply->sequence != channel.lastTransactionSent()) {
    return STATUS_BAD_MESSAGE;
  }
  return STATUS_OK;
}

}  // namespace

Status exchangeTransaction(Channel& channel, uint32_t code, uint32_t flags, const uint8_t* payload,
                           size_t size, Deadline deadline, Frame* reply) {
  return exchange(channel, 0, code, flags, payload, size, {}, deadline, reply);
}

Status exchangeTargetedTransaction(Channel& channel, uint32_t target, uint32_t code, uint32_t flags,
                                   const uint8_t* payload, size_t size, std::vector<UniqueFd> descriptors,
                                   Deadline deadline, Frame* reply) {
  return exchange(channel, target, code, flags, payload, size, std::move(descriptors), deadline, reply);
}

}  // namespace tessil
