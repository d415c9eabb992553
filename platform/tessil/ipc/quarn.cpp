#include "tessil/ipc/quarn.h"

namespace tessil {

Status LocalService::sendTransaction(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) {
  Parcel discarded;
  Parcel* target = reply != nullptr && (flags & FLAG_ONE_WAY) == 0 ? reply : &discarded;
  if (code == DESCRIPTOR_QUERY_CODE) return target->writeString16(descriptor_);
  request.setDataPosition(0);
  return handler_(code, request, target);
}

}  // namespace tessil
