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

/// A service in another process, reached over a connection that the service manager brokered. Transactions
/// on one object go one at a time. A peer that closes or dies gives STATUS_DEAD_OBJECT at once; a transaction
/// that passes its deadline gives STATUS_TIMED_OUT. Either leaves the object dead: every later transaction
/// gives STATUS_DEAD_OBJECT.
class RemoteQuarn : public IQuarn {
 public:
  explicit RemoteQuarn(UniqueFd connection);
  Status sendTransaction(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) override;

 private:
  std::mutex lock_;
  std::unique_ptr<Channel> channel_;
};

}  // namespace tessil
