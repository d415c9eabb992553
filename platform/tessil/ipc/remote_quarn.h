#pragma once

#include <cstdint>
#include <utility>

#include "tessil/base/unique_fd.h"
#include "tessil/ipc/process_connection.h"
#include "tessil/ipc/quarn.h"
#include "tessil/parcel/parcel.h"

namespace tessil {

/// An object in another process: its handle there and the connection to that process. Without a connection
/// (its process could not be reached) every call gives STATUS_DEAD_OBJECT at once.
class RemoteQuarn : public IQuarn {
 public:
  /// An object of the process with the manager's id `process` (0 when no manager named it), reached over
  /// `connection`.
  RemoteQuarn(sp<ProcessConnection> connection, uint32_t handle, uint64_t process = 0)
      : connection_(std::move(connection)), reference_{process, handle} {}
  /// An object reached over a connection of its own.
  explicit RemoteQuarn(UniqueFd connection, uint32_t handle = 0)
      : RemoteQuarn(sp<ProcessConnection>::make(std::move(connection)), handle) {}

  [[nodiscard]] Status sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                                       uint32_t flags) override;
  /// Runs `notice` on the process's serving thread when the object's process dies or its connection ends.
  [[nodiscard]] Status notifyOnDeath(DeathNotice notice, uint64_t* link) override;
  [[nodiscard]] Status cancelDeathNotice(uint64_t link) override;

  /// What a parcel says of this object: its process and handle.
  const ObjectReference& reference() const { return reference_; }

 private:
  const sp<ProcessConnection> connection_;
  const ObjectReference reference_;
};

}  // namespace tessil
