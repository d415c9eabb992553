#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/parcel/iquarn.h"
#include "tessil/parcel/parcel.h"

namespace tessil {

/// The service manager's operations: transactions on a connection to its socket, each answered by a reply.
/// Request and reply parcels use the ordinary parcel layout; the functions below write and read each of them.
enum ManagerOperation : uint32_t {
  /// Request: the name (string), the service's handle (uint32) in the registering process. Reply: the status
  /// alone: STATUS_OK, STATUS_ALREADY_EXISTS while another registration holds the name, STATUS_BAD_VALUE for
  /// an empty or too long name, STATUS_TOO_MANY_REQUESTS when the connection holds kMaxNamesPerConnection,
  /// STATUS_NO_MEMORY when the names of the connection's user would take more than kNameBytesPerUser.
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
  /// Request: empty. Reply: STATUS_OK with the connection's process (uint64, two uint32 words, low first).
  /// From then on the manager may send connect frames on this connection, as on one that holds names: the
  /// process serves objects that others reach with MANAGER_REACH_PROCESS.
  MANAGER_SERVE_OBJECTS = 5,
  /// Request: the process (uint64, two words), then optionally int32 flags (kFindWantsNewConnection). Reply:
  /// STATUS_OK, empty, with a new connection to that process attached exactly when a find would attach one.
  /// STATUS_DEAD_OBJECT when no live connection of that id holds names or serves objects, STATUS_BUSY as for
  /// a find.
  MANAGER_REACH_PROCESS = 6,
  /// Request: the name. Reply: STATUS_OK, empty, once the name is registered: at once when it is, otherwise
  /// when a connection registers it. The connection's later requests wait behind it; the manager keeps no
  /// timer, and a client gives up by closing the connection. STATUS_BAD_VALUE for a name that could never be
  /// registered.
  MANAGER_WAIT_FOR_SERVICE = 7,
};

/// A flag of a find request: attach a new connection even if one to the same process was given before (the
/// client lost it).
constexpr int32_t kFindWantsNewConnection = 0x1;

/// The longest service name, in UTF-16 units.
constexpr size_t kMaxServiceNameLength = 256;

/// The most names that one connection may register.
constexpr size_t kMaxNamesPerConnection = 100'000;

/// What the names of one user may take of the manager's memory: each name counts its UTF-16 bytes and a
/// fixed cost for the manager's bookkeeping.
constexpr size_t kNameBytesPerUser = 32 * 1024 * 1024;

/// A page of the list holds names until their encoded size reaches this many bytes.
constexpr size_t kListPageBytes = 64 * 1024;

/// Whether a name may be registered: 1 to kMaxServiceNameLength units, any values.
bool isValidServiceName(const String16& name);

/// A register request.
struct RegisterRequest {
  String16 name;
  /// The service's handle in the registering process.
  uint32_t handle = 0;
};

[[nodiscard]] Status writeRegisterRequest(const RegisterRequest& request, Parcel* parcel);
/// STATUS_BAD_VALUE for a missing or malformed field, or a name that isValidServiceName refuses.
[[nodiscard]] Status readRegisterRequest(const Parcel& parcel, RegisterRequest* request);

/// A find request.
struct FindRequest {
  String16 name;
  /// kFindWantsNewConnection or 0; other bits are ignored. Written only when not 0.
  int32_t flags = 0;
};

[[nodiscard]] Status writeFindRequest(const FindRequest& request, Parcel* parcel);
/// STATUS_BAD_VALUE for a missing or malformed name, or flags of fewer than 4 bytes. Any name is read: one
/// that could never be registered is simply not found.
[[nodiscard]] Status readFindRequest(const Parcel& parcel, FindRequest* request);

/// The reply to a find request that succeeded.
struct FindReply {
  /// The manager's id of the service's process.
  uint64_t process = 0;
  /// The service's handle in that process.
  uint32_t handle = 0;
};

[[nodiscard]] Status writeFindReply(const FindReply& reply, Parcel* parcel);
/// STATUS_BAD_MESSAGE when the reply is shorter than its three words.
[[nodiscard]] Status readFindReply(const Parcel& parcel, FindReply* reply);

/// A list request.
struct ListRequest {
  /// The last name of the previous page; none for the first page.
  std::optional<String16> after;
};

[[nodiscard]] Status writeListRequest(const ListRequest& request, Parcel* parcel);
/// STATUS_BAD_VALUE for a first word missing or other than 0 and 1, or a missing or malformed name after 1.
[[nodiscard]] Status readListRequest(const Parcel& parcel, ListRequest* request);

/// Writes a page of the list: the count, the names, and whether more pages follow.
[[nodiscard]] Status writeListReply(const std::vector<const String16*>& names, bool more, Parcel* parcel);
/// Reads a page that follows `after` (null for the first page) into `names`, replacing what they held.
/// STATUS_MESSAGE_TOO_LARGE for more than `maxNames` names; STATUS_BAD_MESSAGE for a negative count or one
/// that the bytes present cannot hold (checked before anything is allocated), a name that isValidServiceName
/// refuses, names that do not rise strictly from `after`, a last word other than 0 and 1, or more pages
/// announced after an empty one (a client would ask for the same page forever).
[[nodiscard]] Status readListReply(const Parcel& parcel, const String16* after, size_t maxNames,
                                   std::vector<String16>* names, bool* more);

/// A whole transaction frame that carries `request` for `operation` to the manager.
std::vector<uint8_t> encodeManagerRequest(uint32_t operation, const Parcel& request, uint32_t flags = 0);

/// The reply to a serve request.
struct ServeReply {
  /// The manager's id of the serving process.
  uint64_t process = 0;
};

[[nodiscard]] Status writeServeReply(const ServeReply& reply, Parcel* parcel);
/// STATUS_BAD_MESSAGE when the reply is shorter than its two words.
[[nodiscard]] Status readServeReply(const Parcel& parcel, ServeReply* reply);

/// A reach request.
struct ReachRequest {
  /// The manager's id of the process, as a find or serve reply gave it.
  uint64_t process = 0;
  /// kFindWantsNewConnection or 0; other bits are ignored. Written only when not 0.
  int32_t flags = 0;
};

[[nodiscard]] Status writeReachRequest(const ReachRequest& request, Parcel* parcel);
/// STATUS_BAD_VALUE for a process shorter than its two words or flags of fewer than 4 bytes.
[[nodiscard]] Status readReachRequest(const Parcel& parcel, ReachRequest* request);

/// A wait request.
struct WaitRequest {
  String16 name;
};

[[nodiscard]] Status writeWaitRequest(const WaitRequest& request, Parcel* parcel);
/// STATUS_BAD_VALUE for a missing or malformed name, or one that isValidServiceName refuses: it could never
/// be registered, so the wait would never end.
[[nodiscard]] Status readWaitRequest(const Parcel& parcel, WaitRequest* request);

// Every connect frame the manager sends a process for a client carries who opened the client's connection to
// the manager (a CallerIdentity), as the kernel recorded it when the manager accepted it.

/// The size of a connect frame's payload: pid, uid and gid, each 4 bytes little-endian.
constexpr size_t kConnectPayloadSize = 12;

/// Replaces `payload` with the connect frame payload that carries `caller`.
void writeConnectPayload(const CallerIdentity& caller, std::vector<uint8_t>* payload);
/// STATUS_BAD_MESSAGE for a payload of any size but kConnectPayloadSize.
[[nodiscard]] Status readConnectPayload(const uint8_t* payload, size_t size, CallerIdentity* caller);

/// A ping carries nothing either way: this appends nothing.
[[nodiscard]] Status writePingRequest(Parcel* parcel);
/// Whatever a ping request holds is ignored.
[[nodiscard]] Status readPingRequest(const Parcel& parcel);

}  // namespace tessil
