#pragma once

#include <cerrno>
#include <cstdint>

namespace tessil {

/// The outcome of a platform operation: 0 for success, a negative value for a platform failure; a service may
/// also answer with any other value of its own.
using Status = int32_t;

/// The platform's statuses. Failures are negated errno values so that a system error maps onto them directly.
enum : Status {
  STATUS_OK = 0,
  STATUS_PERMISSION_DENIED = -EPERM,
  STATUS_NAME_NOT_FOUND = -ENOENT,
  STATUS_NO_MEMORY = -ENOMEM,
  STATUS_ALREADY_EXISTS = -EEXIST,
  STATUS_BAD_VALUE = -EINVAL,
  STATUS_TOO_MANY_CONNECTIONS = -EMFILE,
  STATUS_BUSY = -EBUSY,
  STATUS_NOT_ENOUGH_DATA = -ENODATA,
  STATUS_DEAD_OBJECT = -EPIPE,
  STATUS_WOULD_BLOCK = -EWOULDBLOCK,
  STATUS_BAD_MESSAGE = -EBADMSG,
  STATUS_UNKNOWN_TRANSACTION = -EBADRQC,
  STATUS_BAD_INTERFACE = -EPROTOTYPE,
  STATUS_MESSAGE_TOO_LARGE = -EMSGSIZE,
  STATUS_INVALID_OPERATION = -ENOSYS,
  STATUS_TOO_MANY_REQUESTS = -ENOBUFS,
  STATUS_TIMED_OUT = -ETIMEDOUT,
  STATUS_NO_SERVICE_MANAGER = -ECONNREFUSED,
  /// What answers at the manager's address is a process of another user (not the superuser).
  STATUS_UNTRUSTED_PEER = -EKEYREJECTED,
  /// A folder that holds the manager's socket or a private folder is not safe from other users.
  STATUS_UNSAFE_FOLDER = -EKEYREVOKED,
  /// The service refused the call with an error of its own interface: the reply carries its code and a text
  /// (parcel/service_error.h).
  STATUS_SERVICE_ERROR = -EREMOTEIO,
};

/// A short lower-case description of a status, such as "dead object"; statuses the platform does not define
/// read as "status N".
const char* statusDescription(Status status);

}  // namespace tessil
