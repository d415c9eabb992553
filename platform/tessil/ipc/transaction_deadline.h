#pragma once

#include "tessil/transport/deadline.h"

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

}  // namespace tessil
