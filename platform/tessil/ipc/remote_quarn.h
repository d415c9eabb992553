#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "tessil/ipc/quarn.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/unique_fd.h"

namespace tessil {

/// The environment variable that sets the deadline of a transaction, in milliseconds.
constexpr char kTransactionTimeoutVariable[] = "TESSIL_TRANSACTION_TIMEOUT_MS";
/// The environment variable that sets the deadline of a descriptor query, in milliseconds.
constexpr char kDescriptorQueryTimeoutVariable[] = "TESSIL_DESCRIPTOR_TIMEOUT_MS";
constexpr long long kDefaultTransactionTimeoutMilliseconds = 5000;
constexpr long long kDefaultDescriptorQueryTimeoutMilliseconds = 1000;

/// The deadline of one transaction from now: $TESSIL_TRANSACTION_TIMEOUT_MS, 5000 ms by default.
Deadline transactionDeadline();
/// The deadline of one descriptor query from now: $TESSIL_DESCRIPTOR_TIMEOUT_MS, 1000 ms by default, and
/// never later than a transaction's.
Deadline descriptorQueryDeadline();

/// A connection to a process that hosts services, shared by the RemoteQuarns of its services. Transactions
/// on it go one at a time. A peer that closes or dies gives STATUS_DEAD_OBJECT at once, and closes the
/// connection for every object on it: each later transaction gives STATUS_DEAD_OBJECT, and the service
/// manager gives out a new connection on request. A transaction that passes its deadline gives
/// STATUS_TIMED_OUT; until the process sends that late reply, every later transaction gives STATUS_TIMED_OUT
/// at once, so that a process that has stopped answering costs one deadline, not one per call.
class ProcessConnection : public RefBase {
 public:
  explicit ProcessConnection(UniqueFd socket);
  /// Sends a transaction to the service with `handle` in that process and, unless one-way, waits for the
  /// reply; the service's status, or the transport's when that failed.
  Status transact(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags);
  /// Whether a failure has closed it; with `askKernel`, also whether its peer has hung up (one system call).
  /// False while a transaction is on it.
  bool isClosed(bool askKernel = false);

 private:
  // Takes the late reply if it has come by now: STATUS_TIMED_OUT while it has not.
  Status collectLateReply();

  std::mutex lock_;
  std::unique_ptr<Channel> channel_;
  // Whether the reply to the transaction numbered owedSequence_ missed its deadline and is still to come.
  bool replyOwed_ = false;
  uint32_t owedSequence_ = 0;
};

/// A service in another process: its handle there and the connection to that process.
class RemoteQuarn : public IQuarn {
 public:
  RemoteQuarn(sp<ProcessConnection> connection, uint32_t handle)
      : connection_(std::move(connection)), handle_(handle) {}
  /// A service reached over a connection of its own.
  explicit RemoteQuarn(UniqueFd connection, uint32_t handle = 0)
      : RemoteQuarn(sp<ProcessConnection>::make(std::move(connection)), handle) {}
  Status sendTransaction(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) override;

 private:
  const sp<ProcessConnection> connection_;
  const uint32_t handle_;
};

}  // namespace tessil
