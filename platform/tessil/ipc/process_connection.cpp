#include "tessil/ipc/process_connection.h"

#include <fcntl.h>

#include <cerrno>

#include "tessil/base/system_call.h"
#include "tessil/ipc/process_runtime.h"
#include "tessil/ipc/quarn.h"
#include "tessil/ipc/runtime_core.h"
#include "tessil/ipc/transaction_deadline.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/transaction_exchange.h"

namespace tessil {

static_assert(FLAG_ONE_WAY == kFrameFlagOneWay, "the one-way flag travels unchanged in the frame");

ProcessConnection::ProcessConnection(UniqueFd socket)
    : channel_(socket.valid() ? std::make_unique<Channel>(std::move(socket), Channel::DescriptorPolicy::kAny)
                              : nullptr) {}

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
  std::lock_guard guard(lock_);
  if (channel_ == nullptr) return STATUS_DEAD_OBJECT;
  if (replyOwed_) {
    const Status status = collectLateReply();
    if (status != STATUS_OK) return status;
  }
  Frame answer;
  Status status = exchangeTargetedTransaction(*channel_, handle, code, flags, bytes, request.dataSize(),
                                              std::move(descriptors), deadline, &answer);
  if (status == STATUS_OK && (flags & FLAG_ONE_WAY) != 0) return STATUS_OK;
  if (status == STATUS_TIMED_OUT && channel_->queuedBytes() == 0) {
    // The request went out whole and the process has not answered it yet. The stream is still sound, since
    // replies carry the number of their request; until the late answer comes, calls fail at once rather than
    // each waiting out a deadline of its own on a process that has stopped answering.
    replyOwed_ = true;
    owedSequence_ = channel_->lastTransactionSent();
    return status;
  }
  if (status != STATUS_OK) {
    // After any other failure the stream may hold half a request or a reply that fits no request.
    channel_.reset();
    return status;
  }
  // The stream stays sound when the kernel could not hand over a reply's descriptors; only that reply is
  // spoilt.
  if (answer.descriptorLost) return STATUS_NO_MEMORY;
  if (reply != nullptr) {
    reply->setData(std::move(answer.payload));
    reply->adoptDescriptors(std::move(answer.descriptors));
    reply->setObjectResolver(processObjectResolver());
  }
  return answer.status;
}

Status ProcessConnection::collectLateReply() {
  const Status received = channel_->receiveAvailable(kMaxFrameLength + 4);
  Frame frame;
  while (channel_->takeFrame(&frame)) {
    if (!replyOwed_ || frame.kind != FrameKind::kReply || frame.sequence != owedSequence_) {
      channel_.reset();
      return STATUS_BAD_MESSAGE;
    }
    replyOwed_ = false;
  }
  if (received != STATUS_OK && received != STATUS_WOULD_BLOCK) {
    channel_.reset();
    return received;
  }
  return replyOwed_ ? STATUS_TIMED_OUT : STATUS_OK;
}

Status ProcessConnection::duplicateSocket(UniqueFd* socket) {
  std::lock_guard guard(lock_);
  if (channel_ == nullptr) return STATUS_DEAD_OBJECT;
  UniqueFd copy(::fcntl(channel_->fd(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return statusFromErrno(errno);
  *socket = std::move(copy);
  return STATUS_OK;
}

bool ProcessConnection::isClosed(bool askKernel) {
  // A connection in use by a transaction is open; waiting for that could take a whole deadline.
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  if (askKernel && channel_ != nullptr && peerHasHungUp(channel_->fd())) channel_.reset();
  return channel_ == nullptr;
}

}  // namespace tessil
