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
  uint32_t sequence = 0;
  uint64_t requestEnd = 0;
  Status status =
      queueTransaction(target, code, flags, payload, size, std::move(descriptors), &sequence, &requestEnd);
  if (status != STATUS_OK) return status;
  PendingReply pending;
  if (!oneWay) waiting_.emplace_back(sequence, &pending);
  status = waitForReply(guard, &pending, sequence, requestEnd, oneWay, deadline);
  if (!oneWay) (void)takeWaiting(sequence);
  guard.unlock();

  if (!pending.arrived) return status;
  *reply = std::move(pending.frame);
  return STATUS_OK;
}

Status MultiplexedChannel::post(uint32_t target, uint32_t code, const uint8_t* payload, size_t size,
                                uint32_t* sequence) {
  std::lock_guard guard(lock_);
  auto posted = std::make_unique<Posted>();
  const Status status = queueTransaction(target, code, 0, payload, size, {}, sequence, &posted->requestEnd);
  if (status != STATUS_OK) return status;
  waiting_.emplace_back(*sequence, &posted->reply);
  posted_[*sequence] = std::move(posted);
  return STATUS_OK;
}

Status MultiplexedChannel::await(uint32_t sequence, Deadline deadline, Frame* reply) {
  std::unique_lock guard(lock_);
  const auto found = posted_.find(sequence);
  if (found == posted_.end()) return STATUS_BAD_VALUE;
  const std::unique_ptr<Posted> posted = std::move(found->second);
  posted_.erase(found);
  Status status = STATUS_OK;
  // A reply that came while other callers read is already here, even on a connection closed since.
  if (!posted->reply.arrived) {
    status = closed_ ? STATUS_DEAD_OBJECT
                     : waitForReply(guard, &posted->reply, sequence, posted->requestEnd, false, deadline);
  }
  (void)takeWaiting(sequence);
  guard.unlock();

  if (!posted->reply.arrived) return status;
  *reply = std::move(posted->reply.frame);
  return STATUS_OK;
}

Status MultiplexedChannel::queueTransaction(uint32_t target, uint32_t code, uint32_t flags,
                                            const uint8_t* payload, size_t size,
                                            std::vector<UniqueFd> descriptors, uint32_t* sequence,
                                            uint64_t* requestEnd) {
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
  const Status status = channel_->queueFrame(FrameKind::kTransaction, code, flags, payload, size,
                                             std::move(descriptors), target);
  if (status != STATUS_OK) return status;
  bytesQueued_ += channel_->queuedBytes() - queuedBefore;
  *requestEnd = bytesQueued_;
  *sequence = channel_->lastTransactionSent();
  return STATUS_OK;
}

Status MultiplexedChannel::waitForReply(std::unique_lock<std::mutex>& guard, PendingReply* pending,
                                        uint32_t sequence, uint64_t requestEnd, bool oneWay,
                                        Deadline deadline) {
  Status status = STATUS_OK;
  // Each pass holds the lock only for steps that do not block; every wait, for the socket or for another
  // thread, lets it go.
  while (!pending->arrived) {
    if (closed_) return STATUS_DEAD_OBJECT;
    bool sent = bytesWritten() >= requestEnd;
    if (!sent) {
      status = channel_->flush();
      if (status != STATUS_OK) {
        closeForAll();
        return status;
      }
      sent = bytesWritten() >= requestEnd;
    }
    if (sent && oneWay) return STATUS_OK;
    const bool mayRead = !oneWay && !readerActive_;
    if (mayRead) {
      // Another thread may have read this reply and left it decoded when its own came first.
      status = deliverDecoded(pending);
      if (status != STATUS_OK) {
        closeForAll();
        return status;
      }
      if (pending->arrived) break;
    }
    if (deadline.expired()) {
      // A request not wholly written means a peer that stopped reading; a request sent is still owed an
      // answer, which the stream will bring with its number.
      if (sent) {
        lateReplies_.insert(sequence);
      } else {
        closeForAll();
      }
      return STATUS_TIMED_OUT;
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
      status = readAvailable(pending);
      if (status != STATUS_OK && !pending->arrived) return status;
    }
  }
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
    if (PendingReply* caller = takeWaiting(frame.sequence)) {
      caller->frame = std::move(frame);
      caller->arrived = true;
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

MultiplexedChannel::PendingReply* MultiplexedChannel::takeWaiting(uint32_t sequence) {
  for (auto& entry : waiting_) {
    if (entry.first != sequence) continue;
    PendingReply* caller = entry.second;
    entry = waiting_.back();
    waiting_.pop_back();
    return caller;
  }
  return nullptr;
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
