/*
 * Maps each status the platform defines to a short lower-case description by a linear search of a
 * table. Any other value is formatted as "status N" in a per-thread buffer.
 */
#include "tessil/base/status.h"

#include <cstdio>

namespace tessil {

namespace {

struct StatusName {
  Status status;
  const char* description;
};

// Order does not matter to the lookup. A status missing from this table reads in the numeric form.
constexpr StatusName kStatusNames[] = {
    {STATUS_OK, "ok"},
    {STATUS_PERMISSION_DENIED, "permission denied"},
    {STATUS_NAME_NOT_FOUND, "name not found"},
    {STATUS_NO_MEMORY, "no memory"},
    {STATUS_ALREADY_EXISTS, "already exists"},
    {STATUS_BAD_VALUE, "bad value"},
    {STATUS_TOO_MANY_CONNECTIONS, "too many connections"},
    {STATUS_BUSY, "busy"},
    {STATUS_NOT_ENOUGH_DATA, "not enough data"},
    {STATUS_DEAD_OBJECT, "dead object"},
    {STATUS_WOULD_BLOCK, "would block"},
    {STATUS_BAD_MESSAGE, "bad message"},
    {STATUS_UNKNOWN_TRANSACTION, "unknown transaction"},
    {STATUS_BAD_INTERFACE, "bad interface token"},
    {STATUS_MESSAGE_TOO_LARGE, "message too large"},
    {STATUS_INVALID_OPERATION, "invalid operation"},
    {STATUS_TOO_MANY_REQUESTS, "too many outstanding requests"},
    {STATUS_TIMED_OUT, "timed out"},
    {STATUS_NO_SERVICE_MANAGER, "no service manager"},
    {STATUS_UNTRUSTED_PEER, "untrusted peer"},
    {STATUS_UNSAFE_FOLDER, "unsafe folder"},
    {STATUS_SERVICE_ERROR, "service error"},
};

}  // namespace

const char* statusDescription(Status status) {
  for (const StatusName& entry : kStatusNames) {
    if (entry.status == status) return entry.description;
  }
  // One buffer per thread: the text stays valid until the same thread asks about another unknown status.
  thread_local char unknown[32];
  // 32 bytes hold "status " plus any int32_t: "status -2147483648" is 18 characters, so the text
  // is never cut short.
  std::snprintf(unknown, sizeof unknown, "status %d", static_cast<int>(status));
  return unknown;
}

}  // namespace tessil
