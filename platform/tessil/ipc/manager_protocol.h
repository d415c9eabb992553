#pragma once

#include <cstddef>
#include <cstdint>

namespace tessil {

/// The service manager's operations: transactions on a connection to its socket, each answered by a reply.
/// Request and reply parcels use the ordinary parcel layout.
enum ManagerOperation : uint32_t {
  /// Request: the name (string), the service's handle (uint32) in the registering process. Reply: the status
  /// alone: STATUS_OK, STATUS_ALREADY_EXISTS while another registration holds the name, STATUS_BAD_VALUE for
  /// an empty or too long name, STATUS_TOO_MANY_REQUESTS when the connection holds kMaxNamesPerConnection.
  /// The name lives as long as the connection that registered it.
  MANAGER_REGISTER_SERVICE = 1,
  /// Request: the name, then optionally int32 flags (kFindWantsNewConnection). Reply: STATUS_OK with the
  /// service's process (uint64, as two uint32 words, low first; never reused while the manager runs) and its
  /// handle there (uint32). A descriptor, a new connection to that process, is attached the first time this
  /// manager connection finds a service of that process, and whenever the flag asks for one; otherwise the
  /// client uses the connection it was given before. STATUS_NAME_NOT_FOUND when the name is not registered
  /// or its process is gone, STATUS_BUSY while that process is behind on taking its new connections.
  MANAGER_FIND_SERVICE = 2,
  /// Request: int32 0 for the first page, or int32 1 and the last name of the previous page. Reply: int32
  /// count, that many names sorted by UTF-16 units, int32 1 when more pages follow, 0 otherwise.
  MANAGER_LIST_SERVICES = 3,
  /// Request: empty. Reply: STATUS_OK, empty. Tells a client that the manager answers at all.
  MANAGER_PING = 4,
};

/// A flag of a find request: attach a new connection even if one to the same process was given before (the
/// client lost it).
constexpr int32_t kFindWantsNewConnection = 0x1;

/// The longest service name, in UTF-16 units.
constexpr size_t kMaxServiceNameLength = 256;

/// The most names that one connection may register.
constexpr size_t kMaxNamesPerConnection = 100'000;

/// A page of the list holds names until their encoded size reaches this many bytes.
constexpr size_t kListPageBytes = 64 * 1024;

}  // namespace tessil
