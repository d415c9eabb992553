#pragma once

#include <cstdint>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"
#include "tessil/parcel/parcel.h"
#include "tessil/transport/multiplexed_channel.h"

namespace tessil {

/// A connection to a process that hosts services, shared by the RemoteQuarns of its services. Any number of
/// threads may call over it at once: their requests go out in turn and each reply goes to the caller of the
/// transaction whose sequence number it carries, in whatever order the process answers. A peer that closes or
/// dies gives STATUS_DEAD_OBJECT at once to every caller, and closes the connection for every object on it:
/// each later transaction gives STATUS_DEAD_OBJECT, and the service manager gives out a new connection on
/// request. A reply for no transaction waiting, or a frame of another kind, is STATUS_BAD_MESSAGE and closes
/// it too. A transaction that passes its deadline gives STATUS_TIMED_OUT; until the process sends that late
/// reply (which is then dropped), every new transaction gives STATUS_TIMED_OUT at once, so that a process
/// that has stopped answering costs one deadline, not one per call.
class ProcessConnection : public RefBase {
 public:
  explicit ProcessConnection(UniqueFd socket);

  /// Sends a transaction to the object with `handle` in that process and, unless one-way, waits for the
  /// reply; the object's status, or the transport's when that failed. A one-way call returns once its request
  /// is sent. The request's objects travel as references (local ones exported, see ProcessRuntime) and copies
  /// of its descriptors go with it; the reply owns the descriptors that came back and resolves the references
  /// it holds through the ProcessRuntime. STATUS_NO_MEMORY when this process had no descriptor free to take
  /// the reply's.
  [[nodiscard]] Status transact(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply,
                                uint32_t flags);
  /// A close-on-exec copy of the connection's socket, to watch it for a hang-up; STATUS_DEAD_OBJECT once a
  /// failure has closed it. Never waits for a transaction in flight.
  [[nodiscard]] Status duplicateSocket(UniqueFd* socket);
  /// Whether a failure has closed it; with `askKernel`, also whether its peer has hung up (one system call),
  /// which closes it. Never waits for a transaction in flight.
  bool isClosed(bool askKernel = false);

 private:
  MultiplexedChannel channel_;
};

}  // namespace tessil
