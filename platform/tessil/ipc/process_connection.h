#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"
#include "tessil/parcel/parcel.h"
#include "tessil/transport/channel.h"

namespace tessil {

/// A connection to a process that hosts services, shared by the RemoteQuarns of its services. Transactions
/// on it go one at a time. A peer that closes or dies gives STATUS_DEAD_OBJECT at once, and closes the
/// connection for every object on it: each later transaction gives STATUS_DEAD_OBJECT, and the service
/// manager gives out a new connection on request. A transaction that passes its deadline gives
/// STATUS_TIMED_OUT; until the process sends that late reply, every later transaction gives STATUS_TIMED_OUT
/// at once, so that a process that has stopped answering costs one deadline, not one per call.
class ProcessConnection : public RefBase {
 public:
  explicit ProcessConnection(UniqueFd socket);
  /// Sends a transaction to the object with `handle` in that process and, unless one-way, waits for the
  /// reply; the object's status, or the transport's when that failed. The request's objects travel as
  /// references (local ones exported, see ProcessRuntime) and copies of its descriptors go with it; the reply
  /// owns the descriptors that came back and resolves the references it holds through the ProcessRuntime.
  /// STATUS_NO_MEMORY when this process had no descriptor free to take the reply's.
  [[nodiscard]] Status transact(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply,
                                uint32_t flags);
  /// A close-on-exec copy of the connection's socket, to watch it for a hang-up; STATUS_DEAD_OBJECT once a
  /// failure has closed it.
  [[nodiscard]] Status duplicateSocket(UniqueFd* socket);
  /// Whether a failure has closed it; with `askKernel`, also whether its peer has hung up (one system call).
  /// False while a transaction is on it.
  bool isClosed(bool askKernel = false);

 private:
  // Takes the late reply if it has come by now: STATUS_TIMED_OUT while it has not.
  [[nodiscard]] Status collectLateReply();

  std::mutex lock_;
  std::unique_ptr<Channel> channel_;
  // Whether the reply to the transaction numbered owedSequence_ missed its deadline and is still to come.
  bool replyOwed_ = false;
  uint32_t owedSequence_ = 0;
};

}  // namespace tessil
