#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/ipc/manager_protocol.h"

namespace tessil {

/// The service manager's registry, apart from its sockets: the names and who holds them, the processes each
/// client connection was already given a connection to, and what each user's names cost. Connections are
/// named by the manager's ids, which are never reused. Not thread-safe.
class Registry {
 public:
  /// What a name costs its user beyond its UTF-16 bytes: its map node, its string's heap block and its entry
  /// in its connection's list measure about 120 bytes; the rest is the allocator's rounding.
  static constexpr size_t kNameBookkeepingBytes = 160;

  struct Limits {
    /// Names one connection may hold; past it, STATUS_TOO_MANY_REQUESTS.
    size_t namesPerConnection = kMaxNamesPerConnection;
    /// What the names of one user may cost (nameCost); past it, STATUS_NO_MEMORY.
    size_t nameBytesPerUser = kNameBytesPerUser;
  };

  /// Where a name leads.
  struct Found {
    /// The connection that registered it: its process.
    uint64_t owner = 0;
    uint32_t handle = 0;
    /// Whether the client must be given a new connection to the owner's process: it asked for one, or it
    /// was never given one there.
    bool needsConnection = false;
  };

  /// Tells whether a name's owner is still there. A callback that finds it gone may remove it through
  /// removeConnection before it returns false; it must not remove the registering connection.
  using OwnerIsAlive = std::function<bool(uint64_t owner)>;

  Registry() = default;
  explicit Registry(const Limits& limits) : limits_(limits) {}

  /// What `name` costs its user: its UTF-16 bytes and kNameBookkeepingBytes.
  static uint64_t nameCost(const String16& name) { return kNameBookkeepingBytes + uint64_t{name.size()} * 2; }

  /// Registers `name` for connection `owner` of user `uid` (a connection's user is the one given with its
  /// first name). STATUS_BAD_VALUE for a name that isValidServiceName refuses; STATUS_TOO_MANY_REQUESTS when
  /// the connection holds Limits::namesPerConnection names; STATUS_ALREADY_EXISTS while a live owner, this
  /// one included, holds the name (an owner that `ownerIsAlive` finds gone is removed, names and all);
  /// STATUS_NO_MEMORY when the user's names would cost more than Limits::nameBytesPerUser.
  [[nodiscard]] Status registerName(uint64_t owner, uid_t uid, const String16& name, uint32_t handle,
                                    const OwnerIsAlive& ownerIsAlive);
  /// Looks `name` up for connection `client`; STATUS_NAME_NOT_FOUND when it is not registered.
  [[nodiscard]] Status find(uint64_t client, const String16& name, bool wantsNewConnection,
                            Found* found) const;
  /// Records that connection `id` of user `uid` serves objects: it may be reached like one that holds names.
  void markServing(uint64_t id, uid_t uid);
  /// Whether connection `process` takes new connections: it holds names or serves objects.
  bool isReachable(uint64_t process) const;
  /// Looks up connection `process` for connection `client` with the rule of find: `needsConnection` tells
  /// whether the client must be given a new connection there. STATUS_DEAD_OBJECT when it is not reachable.
  [[nodiscard]] Status reach(uint64_t client, uint64_t process, bool wantsNewConnection,
                             bool* needsConnection) const;
  /// Records that `client` was given a connection to `owner`'s process; ignored when `owner` is not
  /// reachable.
  void markReached(uint64_t client, uint64_t owner);
  /// The page of names sorted by UTF-16 units that follows `after` (all names from the first when null), up
  /// to about kListPageBytes of them, and whether more follow. The pointers hold until the next change.
  void listPage(const String16* after, std::vector<const String16*>* page, bool* more) const;
  /// Forgets a connection that closed: its names, what it reached, and its place in what others reached.
  void removeConnection(uint64_t id);

  /// The number of names registered.
  size_t size() const { return names_.size(); }
  /// What the names of `uid` cost now.
  uint64_t chargedBytes(uid_t uid) const;

 private:
  struct Registration {
    uint64_t owner;
    uint32_t handle;
  };
  using Names = std::map<String16, Registration>;
  struct Connection {
    uid_t uid = 0;
    bool serving = false;
    uint64_t chargedBytes = 0;
    std::vector<Names::iterator> names;
    // The owners whose processes this connection was given a connection to.
    std::unordered_set<uint64_t> reached;
    // The connections that were given a connection to this one's process: the reverse of `reached`, so
    // that removing a connection touches only those that know it.
    std::unordered_set<uint64_t> reachedBy;
  };

  // Whether `client` must be given a new connection to `owner`'s process.
  bool needsConnection(uint64_t client, uint64_t owner, bool wantsNewConnection) const;
  // Drops the entry of a connection that no longer holds, serves or links anything.
  void dropIfUnused(uint64_t id);

  Limits limits_;
  Names names_;
  std::unordered_map<uint64_t, Connection> connections_;
  std::unordered_map<uid_t, uint64_t> bytesOfUser_;
};

}  // namespace tessil
