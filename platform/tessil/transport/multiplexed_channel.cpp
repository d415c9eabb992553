#include "tessil/transport/multiplexed_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "tessil/base/system_call.h"
#include "tessil/transport/socket.h"

namespace tessil {

MultiplexedChannel::MultiplexedChannel(UniqueFd socket, Channel::DescriptorPolicy policy) {
  if (!socket.valid()) {
    closed_ = true;
    return;
  }
  socket_ = socket.get();
  channel_ = std::make_unique<Channel>(std::move(socket), policy);
}

Status MultiplexedChannel::call(uint32_t target, uint32_t code, uint32_t flags, const uint8_t* payload,
                                size_t size, std::vector<UniqueFd> descriptors, Deadline deadline,
                                Frame* reply) {
  const bool oneWay = (flags & kFrameFlagOneWay) != 0;
  std::unique_lock guard(lock_);
  if (closed_) return STATUS_DEAD_OBJECT;
  if (!lateReplies_.empty()) {
    // The reader, if there is one, takes late replies as they come; otherwise look whether they have by now.
    if (!readerActive_) {
      const Status status = readAvailable(nullptr);
      if (status != STATUS_OK) return status;
    }
    if (!lateReplies_.empty()) return STATUS_TIMED_OUT;
  }
  const size_t queuedBefore = channel_->queuedBytes();
  Status status = channel_->queueFrame(FrameKind::kTransaction, code, flags, payload, size,
                                       std::move(descriptors), target);
  if (status != STATUS_OK) return status;
  bytesQueued_ += channel_->queuedBytes() - queuedBefore;
  const uint64_t requestEnd = bytesQueued_;
  const uint32_t sequence = channel_->lastTransactionSent();
  PendingReply pending;
  if (!oneWay) waiting_[sequence] = &pending;

  // Each pass holds the lock only for steps that do not block; every wait, for the socket or for another
  // thread, lets it go.
  while (!pending.arrived) {
    if (closed_) {
      status = STATUS_DEAD_OBJECT;
      break;
    }
    bool sent = bytesWritten() >= requestEnd;
    if (!sent) {
      status = channel_->flush();
      if (status != STATUS_OK) {
        closeForAll();
        break;
      }
      sent = bytesWritten() >= requestEnd;
    }
    if (sent && oneWay) break;
    const bool mayRead = !oneWay && !readerActive_;
    if (mayRead) {
      // Another thread may have read this reply and left it decoded when its own came first.
      status = deliverDecoded(&pending);
      if (status != STATUS_OK) {
        closeForAll();
        break;
      }
      if (pending.arrived) break;
    }
    if (deadline.expired()) {
      // A request not wholly written means a peer that stopped reading; a request sent is still owed an
      // answer, which the stream will bring with its number.
      if (sent) {
        lateReplies_.insert(sequence);
      } else {
        closeForAll();
      }
      status = STATUS_TIMED_OUT;
      break;
    }
    const short events = static_cast<short>((sent ? 0 : POLLOUT) | (mayRead ? POLLIN : 0));
    if (events == 0) {
      if (deadline.isNever()) {
        changed_.wait(guard);
      } else {
        changed_.wait_for(guard, std::chrono::milliseconds(deadline.pollTimeout()));
      }
      continue;
    }
    if (mayRead) readerActive_ = true;
    const short returned = waitUnlocked(guard, events, deadline);
    if (mayRead) {
      readerActive_ = false;
      changed_.notify_all();
    }
    if (mayRead && !closed_ && (returned & (POLLIN | POLLHUP | POLLERR)) != 0) {
      status = readAvailable(&pending);
      if (status != STATUS_OK && !pending.arrived) break;
    }
  }
  if (!oneWay) waiting_.erase(sequence);
  guard.unlock();

  if (!pending.arrived) return status;
  *reply = std::move(pending.frame);
  return STATUS_OK;
}

Status MultiplexedChannel::deliverDecoded(PendingReply* own) {
  Status status = STATUS_OK;
  bool delivered = false;
  // Stopping at the caller's own reply leaves what follows it for the next reader, so that a fault after a
  // good reply (an answer sent twice) fails a later call, not this one.
  while (own == nullptr || !own->arrived) {
    Frame frame;
    if (!channel_->takeFrame(&frame)) break;
    if (frame.kind != FrameKind::kReply) {
      status = STATUS_BAD_MESSAGE;
      break;
    }
    const auto caller = waiting_.find(frame.sequence);
    if (caller != waiting_.end()) {
      caller->second->frame = std::move(frame);
      caller->second->arrived = true;
      waiting_.erase(caller);
      delivered = true;
      continue;
    }
    // A late reply is dropped, and the descriptors it brought are closed with it.
    if (lateReplies_.erase(frame.sequence) > 0) continue;
    status = STATUS_BAD_MESSAGE;
    break;
  }
  if (delivered) changed_.notify_all();
  return status;
}

Status MultiplexedChannel::readAvailable(PendingReply* own) {
  const Status received = channel_->receiveAvailable(kMaxFrameLength + 4);
  const bool streamEnded = received != STATUS_OK && received != STATUS_WOULD_BLOCK;
  // Replies that came before the end of the stream still reach their callers.
  const Status delivered = deliverDecoded(streamEnded ? nullptr : own);
  const Status status = delivered != STATUS_OK ? delivered : streamEnded ? received : STATUS_OK;
  if (status != STATUS_OK) closeForAll();
  return status;
}

void MultiplexedChannel::close() {
  std::lock_guard guard(lock_);
  closeForAll();
}

void MultiplexedChannel::closeForAll() {
  if (closed_) return;
  closed_ = true;
  lateReplies_.clear();
  // Wakes the threads that poll the socket; the descriptor itself stays open until the last of them is back,
  // so that its number cannot be reused under them.
  ::shutdown(socket_, SHUT_RDWR);
  if (waitingOnSocket_ == 0) channel_.reset();
  changed_.notify_all();
}

uint64_t MultiplexedChannel::bytesWritten() const { return bytesQueued_ - channel_->queuedBytes(); }

short MultiplexedChannel::waitUnlocked(std::unique_lock<std::mutex>& guard, short events, Deadline deadline) {
  ++waitingOnSocket_;
  const int socket = socket_;
  guard.unlock();
  short returned = 0;
  const Status status = waitForEvents(socket, events, deadline, &returned);
  guard.lock();
  --waitingOnSocket_;
  if (closed_ && waitingOnSocket_ == 0) channel_.reset();
  return status == STATUS_OK ? returned : 0;
}

Status MultiplexedChannel::duplicateSocket(UniqueFd* socket) {
  std::lock_guard guard(lock_);
  if (closed_) return STATUS_DEAD_OBJECT;
  UniqueFd copy(::fcntl(socket_, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return statusFromErrno(errno);
  *socket = std::move(copy);
  return STATUS_OK;
}

bool MultiplexedChannel::closeIfPeerHungUp() {
  if (closed_) return true;
  std::lock_guard guard(lock_);
  if (!closed_ && peerHasHungUp(socket_)) closeForAll();
  return closed_;
}

}  // namespace tessil
