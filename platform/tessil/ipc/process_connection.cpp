#include "tessil/ipc/process_connection.h"

#include "tessil/ipc/process_runtime.h"
#include "tessil/ipc/quarn.h"
#include "tessil/ipc/runtime_core.h"
#include "tessil/ipc/transaction_deadline.h"

namespace tessil {

static_assert(FLAG_ONE_WAY == kFrameFlagOneWay, "the one-way flag travels unchanged in the frame");

ProcessConnection::ProcessConnection(UniqueFd socket)
    : channel_(std::move(socket), Channel::DescriptorPolicy::kAny) {}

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
  Frame answer;
  const Status status = channel_.call(handle, code, flags, bytes, request.dataSize(), std::move(descriptors),
                                      deadline, &answer);
  if (status != STATUS_OK || (flags & FLAG_ONE_WAY) != 0) return status;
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

Status ProcessConnection::duplicateSocket(UniqueFd* socket) { return channel_.duplicateSocket(socket); }

bool ProcessConnection::isClosed(bool askKernel) {
  return askKernel ? channel_.closeIfPeerHungUp() : channel_.isClosed();
}

}  // namespace tessil
