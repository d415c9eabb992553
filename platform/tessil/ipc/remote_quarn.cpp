#include "tessil/ipc/remote_quarn.h"

#include "tessil/ipc/object_runtime.h"

namespace tessil {

Status RemoteQuarn::sendTransaction(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) {
  if (connection_ == nullptr) return STATUS_DEAD_OBJECT;
  return connection_->transact(reference_.handle, code, request, reply, flags);
}

Status RemoteQuarn::notifyOnDeath(DeathNotice notice, uint64_t* link) {
  return ObjectRuntime::instance().notifyOnDeath(connection_, std::move(notice), link);
}

Status RemoteQuarn::cancelDeathNotice(uint64_t link) {
  return ObjectRuntime::instance().cancelDeathNotice(link);
}

}  // namespace tessil
