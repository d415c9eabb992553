#pragma once

#include <cstdint>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/parcel/parcel.h"

namespace tessil {

/// A remote object: the handle through which a service is called.
class IQuarn : public RefBase {
 public:
  /// Sends the request to the object and, with flags 0, waits for the reply.
  [[nodiscard]] virtual Status sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                                               uint32_t flags) = 0;
};

}  // namespace tessil
