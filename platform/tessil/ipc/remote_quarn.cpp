#include "tessil/ipc/remote_quarn.h"

#include "tessil/transport/address.h"
#include "tessil/transport/socket.h"

namespace tessil {

static_assert(FLAG_ONE_WAY == kFrameFlagOneWay, "the one-way flag travels unchanged in the frame");

Deadline transactionDeadline() {
  return Deadline::afterMilliseconds(
      millisecondsFromEnvironment(kTransactionTimeoutVariable, kDefaultTransactionTimeoutMilliseconds));
}

Deadline descriptorQueryDeadline() {
  return Deadline::earlier(transactionDeadline(),
                           Deadline::afterMilliseconds(millisecondsFromEnvironment(
                               kDescriptorQueryTimeoutVariable, kDefaultDescriptorQueryTimeoutMilliseconds)));
}

ProcessConnection::ProcessConnection(UniqueFd socket)
    : channel_(socket.valid() ? std::make_unique<Channel>(std::move(socket)) : nullptr) {}

Status ProcessConnection::transact(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply,
                                   uint32_t flags) {
  if (request.dataSize() > kMaxParcelSize) return STATUS_MESSAGE_TOO_LARGE;
  const Deadline deadline = code == DESCRIPTOR_QUERY_CODE ? descriptorQueryDeadline() : transactionDeadline();
  std::lock_guard guard(lock_);
  if (channel_ == nullptr) return STATUS_DEAD_OBJECT;
  Frame answer;
  Status status = exchangeTargetedTransaction(*channel_, handle, code, flags, request.data(),
                                              request.dataSize(), deadline, &answer);
  if (status == STATUS_OK && (flags & FLAG_ONE_WAY) != 0) return STATUS_OK;
  if (status != STATUS_OK) {
    // After a failure the stream may hold half a request or a late reply; nothing later could trust it.
    channel_.reset();
    return status;
  }
  if (reply != nullptr) reply->setData(std::move(answer.payload));
  return static_cast<Status>(answer.first);
}

bool ProcessConnection::isClosed(bool askKernel) {
  // A connection in use by a transaction is open; waiting for that could take a whole deadline.
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  if (askKernel && channel_ != nullptr && peerHasHungUp(channel_->fd())) channel_.reset();
  return channel_ == nullptr;
}

Status RemoteQuarn::sendTransaction(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) {
  return connection_->transact(handle_, code, request, reply, flags);
}

}  // namespace tessil
