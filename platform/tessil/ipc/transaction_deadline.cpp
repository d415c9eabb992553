/*
 * Builds deadlines counted from the moment of each call, so a caller must call again for each new
 * transaction rather than reuse one.
 */
#include "tessil/ipc/transaction_deadline.h"

#include "tessil/base/decimal.h"

namespace tessil {

Deadline transactionDeadline() {
  return Deadline::afterMilliseconds(
      millisecondsFromEnvironment(kTransactionTimeoutVariable, kDefaultTransactionTimeoutMilliseconds));
}

Deadline descriptorQueryDeadline() {
  // Takes the earlier of the two: a descriptor timeout of 8000 ms with a transaction timeout of
  // 5000 ms still ends after 5000 ms.
  return Deadline::earlier(transactionDeadline(),
                           Deadline::afterMilliseconds(millisecondsFromEnvironment(
                               kDescriptorQueryTimeoutVariable, kDefaultDescriptorQueryTimeoutMilliseconds)));
}

}  // namespace tessil
