#pragma once

#include <cstdint>
#include <functional>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/parcel/parcel.h"

namespace tessil {

/// What runs when the process of a remote object dies.
using DeathNotice = std::function<void()>;

/// A remote object: the handle through which a service is called.
class IQuarn : public RefBase {
 public:
  /// Sends the request to the object and, with flags 0, waits for the reply.
  [[nodiscard]] virtual Status sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                                               uint32_t flags) = 0;
  /// Asks for `notice` to run once, on this process's serving thread, when the process that owns this
  /// object dies or its connection ends; `link` names the request for cancelDeathNotice. STATUS_DEAD_OBJECT
  /// when it is gone already; STATUS_INVALID_OPERATION for an object of this process, which cannot die apart
  /// from it.
  [[nodiscard]] virtual Status notifyOnDeath(DeathNotice /*notice*/, uint64_t* /*link*/) {
    return STATUS_INVALID_OPERATION;
  }
  /// Withdraws a death notice: once this returns STATUS_OK it will not run. STATUS_NAME_NOT_FOUND when it
  /// has run, is running or was withdrawn.
  [[nodiscard]] virtual Status cancelDeathNotice(uint64_t /*link*/) { return STATUS_INVALID_OPERATION; }
};

}  // namespace tessil
