#pragma once

#include <cerrno>

#include "tessil/base/status.h"

namespace tessil {

/// Makes the system call `call` again for as long as it fails with EINTR, and returns what it last returned,
/// with errno as that call left it. For calls that report a failure as -1 and the reason in errno.
template <typename Call>
auto retryOnInterrupt(Call&& call) -> decltype(call()) {
  while (true) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

/// The status for a system error number: its negation, which is how the platform's statuses are defined,
/// except that a broken or reset connection is STATUS_DEAD_OBJECT. A number that is not positive is
/// STATUS_BAD_VALUE.
Status statusFromErrno(int error);

}  // namespace tessil
