#include "tessil/ipc/remote_quarn.h"

namespace tessil {

Status RemoteQuarn::sendTransaction(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) {
  return connection_->transact(handle_, code, request, reply, flags);
}

}  // namespace tessil
