#pragma once

#include <cstdint>
#include <utility>

#include "tessil/ipc/process_connection.h"
#include "tessil/ipc/quarn.h"
#include "tessil/base/unique_fd.h"

namespace tessil {

/// A service in another process: its handle there and the connection to that process.
class RemoteQuarn : public IQuarn {
 public:
  RemoteQuarn(sp<ProcessConnection> connection, uint32_t handle)
      : connection_(std::move(connection)), handle_(handle) {}
  /// A service reached over a connection of its own.
  explicit RemoteQuarn(UniqueFd connection, uint32_t handle = 0)
      : RemoteQuarn(sp<ProcessConnection>::make(std::move(connection)), handle) {}
  [[nodiscard]] Status sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                                       uint32_t flags) override;

 private:
  const sp<ProcessConnection> connection_;
  const uint32_t handle_;
};

}  // namespace tessil
