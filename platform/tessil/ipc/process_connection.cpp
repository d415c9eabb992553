#include "tessil/ipc/process_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "tessil/base/system_call.h"
#include "tessil/ipc/process_runtime.h"
#include "tessil/ipc/quarn.h"
#include "tessil/ipc/runtime_core.h"
#include "tessil/ipc/transaction_deadline.h"
#include "tessil/transport/socket.h"

namespace tessil {

static_assert(FLAG_ONE_WAY == kFrameFlagOneWay, "the one-way flag travels unchanged in the frame");

ProcessConnection::ProcessConnection(UniqueFd socket) {
  if (!socket.valid()) {
    closed_ = true;
    return;
  }
  socket_ = socket.get();
  channel_ = std::make_unique<Channel>(std::move(socket), Channel::DescriptorPolicy::kAny);
}

Status ProcessConnection::transact(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply,
                                   uint32_t flags) {
  if (request.dataSize() > kMaxParcelSize) return STATUS_MESSAGE_TOO_LARGE;
  // The request stays the caller's: its objects' references go into a copy of its bytes, and the frame takes
  // copies of its descriptors, which the channel owns until the kernel has them.
  std::vector<uint8_t> flattened;
  const uint8_t* bytes = request.data();
  if (!request.objects().empty()) {
    sp<ProcessRuntime> runtime;
    Status status = ProcessRuntime::obtain(&runtime);
    if (status == STATUS_OK) status = runtime->core().flattenObjects(request, &flattened);
    if (status != STATUS_OK) return status;
    bytes = flattened.data();
  }
  std::vector<UniqueFd> descriptors;
  if (request.descriptorCount() > 0) {
    const Status status = request.duplicateDescriptors(&descriptors);
    if (status != STATUS_OK) return status;
  }
  const Deadline deadline = code == DESCRIPTOR_QUERY_CODE ? descriptorQueryDeadline() : transactionDeadline();
  const bool oneWay = (flags & FLAG_ONE_WAY) != 0;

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
  Status status = channel_->queueFrame(FrameKind::kTransaction, code, flags, bytes, request.dataSize(),
                                       std::move(descriptors), handle);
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
      // A request not wholly written means a process that stopped reading; a request sent is still owed an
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

  if (oneWay) return status;
  if (!pending.arrived) return status;
  // The stream stays sound when the kernel could not hand over a reply's descriptors; only that reply is
  // spoilt.
  if (pending.frame.descriptorLost) return STATUS_NO_MEMORY;
  if (reply != nullptr) {
    reply->setData(std::move(pending.frame.payload));
    reply->adoptDescriptors(std::move(pending.frame.descriptors));
    reply->setObjectResolver(processObjectResolver());
  }
  return pending.frame.status;
}

Status ProcessConnection::deliverDecoded(PendingReply* own) {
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

Status ProcessConnection::readAvailable(PendingReply* own) {
  const Status received = channel_->receiveAvailable(kMaxFrameLength + 4);
  const bool streamEnded = received != STATUS_OK && received != STATUS_WOULD_BLOCK;
  // Replies that came before the end of the stream still reach their callers.
  const Status delivered = deliverDecoded(streamEnded ? nullptr : own);
  const Status status = delivered != STATUS_OK ? delivered : streamEnded ? received : STATUS_OK;
  if (status != STATUS_OK) closeForAll();
  return status;
}

void ProcessConnection::closeForAll() {
  if (closed_) return;
  closed_ = true;
  lateReplies_.clear();
  // Wakes the threads that poll the socket; the descriptor itself stays open until the last of them is back,
  // so that its number cannot be reused under them.
  ::shutdown(socket_, SHUT_RDWR);
  if (waitingOnSocket_ == 0) channel_.reset();
  changed_.notify_all();
}

uint64_t ProcessConnection::bytesWritten() const { return bytesQueued_ - channel_->queuedBytes(); }

short ProcessConnection::waitUnlocked(std::unique_lock<std::mutex>& guard, short events, Deadline deadline) {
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

Status ProcessConnection::duplicateSocket(UniqueFd* socket) {
  std::lock_guard guard(lock_);
  if (closed_) return STATUS_DEAD_OBJECT;
  UniqueFd copy(::fcntl(socket_, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return statusFromErrno(errno);
  *socket = std::move(copy);
  return STATUS_OK;
}

bool ProcessConnection::isClosed(bool askKernel) {
  if (closed_ || !askKernel) return closed_;
  std::lock_guard guard(lock_);
  if (!closed_ && peerHasHungUp(socket_)) closeForAll();
  return closed_;
}

}  // namespace tessil
