/*
 * Maps an errno value to a Status: lost connections and EAGAIN get fixed statuses, others
 * negation.
 */
#include "tessil/base/system_call.h"

namespace tessil {

Status statusFromErrno(int error) {
  switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      return STATUS_DEAD_OBJECT;
    case EAGAIN:
      return STATUS_WOULD_BLOCK;
    default:
      return error > 0 ? -error : STATUS_BAD_VALUE;
  }
}

}  // namespace tessil
