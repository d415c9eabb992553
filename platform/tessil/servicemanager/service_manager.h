#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/ipc/manager_protocol.h"
#include "tessil/parcel/parcel.h"
#include "tessil/servicemanager/registry.h"
#include "tessil/transport/connection_server.h"
#include "tessil/transport/listener.h"

namespace tessil {

/// The service manager daemon: the registry of named services (Registry), served over a Unix socket by a
/// ConnectionServer from one thread. A connection that sends a bad frame or a request it should not, or
/// that breaks a limit, is closed, and the names it registered with it. The process ids it gives out are its
/// connection ids masked with a number drawn at start, so that an id kept from an earlier manager names no
/// process of this one, almost surely, rather than a wrong one.
class ServiceManager : private ConnectionServer::Owner {
 public:
  /// Connections beyond this many wait in the listen queue until others close.
  static constexpr size_t kMaxConnections = 4096;
  /// A connection's requests are left unread while this many bytes of its replies wait to be written.
  static constexpr size_t kReplyBacklogBytes = 256 * 1024;
  /// ... or while this many descriptors do.
  static constexpr size_t kReplyBacklogDescriptors = 32;
  /// Lookups of a service whose process has this many new connections waiting for it are refused with
  /// STATUS_BUSY until it takes some.
  static constexpr size_t kMaxQueuedConnections = 256;
  /// A process with fewer connections waiting than this still gets one from the descriptor reserve when the
  /// total of waiting connections is reached: one that keeps up is never refused for others that stall.
  static constexpr size_t kFewWaitingConnections = 8;
  /// Descriptors never handed out, even from the reserve: the daemon's own, the 16 that one read may bring
  /// before they are refused, and a socket pair.
  static constexpr size_t kDescriptorFloor = 32;
  /// The least reserve, whatever the limit.
  static constexpr size_t kMinimumReserve = 64;

  /// How the daemon shares its descriptor limit; docs/reliability.md gives the reasons.
  struct DescriptorBudget {
    /// The soft limit on open descriptors, once the daemon has raised it.
    size_t limit = 0;
    /// Kept free of accepted connections and of the total of waiting ones.
    size_t reserve = 0;
    /// Connections waiting to be received by their processes or clients, for all of them together.
    size_t waitingConnections = 0;
    /// Connections served at once; newcomers wait in the listen queue.
    size_t connections = 0;
  };
  /// The budget for a descriptor limit of `limit` under a cap of `connections`: a reserve of a sixteenth of
  /// the limit, at least kMinimumReserve and at most half; a quarter of the rest for waiting connections; the
  /// remainder, within the cap, for connections.
  static DescriptorBudget descriptorBudget(size_t limit, size_t connections);

  /// What one peer may hold of the daemon; docs/reliability.md gives the reasons for each value.
  struct Limits {
    /// Connections of one user; a newcomer past it is closed at once, established ones stay.
    size_t connectionsPerUser = 1024;
    /// Connections in all; past it the daemon stops accepting and newcomers wait in the listen queue.
    size_t connections = kMaxConnections;
    /// Requests of one connection that may wait, decoded, behind its backed-up replies; each one past it is
    /// never run and is answered in its turn with STATUS_TOO_MANY_REQUESTS.
    size_t outstandingRequests = 64;
    /// How long a connection may hold part of a frame while it is read, in milliseconds.
    long long partialFrameMilliseconds = 3000;
    /// What the names of one user may cost (Registry::nameCost); past it, STATUS_NO_MEMORY.
    size_t nameBytesPerUser = kNameBytesPerUser;
  };

  /// Binds the socket at `address` (see UnixListener::open for the folder, the lock and a stale socket).
  [[nodiscard]] static Status open(const std::string& address, std::unique_ptr<ServiceManager>* manager);
  /// The same with limits other than the defaults.
  [[nodiscard]] static Status open(const std::string& address, const Limits& limits,
                                   std::unique_ptr<ServiceManager>* manager);
  ~ServiceManager() override;

  /// Takes a connected socket as if it had been accepted from a peer of user `uid` (its pid and gid are the
  /// socket's own), and stores its id. With feed(), lets tests and fuzzing drive the request handling without
  /// a listener.
  [[nodiscard]] Status adopt(UniqueFd socket, uid_t uid, uint64_t* id);
  /// Handles bytes as if they had been read from connection `id`: false when that closed the connection.
  bool feed(uint64_t id, const uint8_t* bytes, size_t size) { return server_->feed(id, bytes, size); }

  /// Makes run() return STATUS_OK when one of the signals arrives; blocks them in the calling thread.
  [[nodiscard]] Status stopOnSignals(std::initializer_list<int> signals) {
    return server_->stopOnSignals(signals);
  }
  /// Serves until requestStop() or a watched signal.
  [[nodiscard]] Status run() { return server_->run(); }
  /// Makes run() return; callable from any thread and from a signal handler.
  void requestStop() const { server_->requestStop(); }

 private:
  explicit ServiceManager(const Limits& limits)
      : limits_(limits), registry_(Registry::Limits{kMaxNamesPerConnection, limits.nameBytesPerUser}) {}
  // A connection's process id as clients see it, and back: the mask has its top bit set, connection ids do
  // not, so no process id is 0.
  uint64_t processOf(uint64_t connection) const { return connection ^ processMask_; }
  uint64_t connectionOf(uint64_t process) const { return process ^ processMask_; }
  [[nodiscard]] Status handleRequest(uint64_t id, Frame& request, Parcel* reply,
                                     std::vector<UniqueFd>* replyDescriptors) override;
  void connectionClosed(uint64_t id) override;
  void ownEvents(uint64_t token, uint32_t events) override;

  void acceptConnections();
  [[nodiscard]] Status addConnection(UniqueFd socket, const CallerIdentity& caller, uint64_t* id);
  [[nodiscard]] Status registerService(uint64_t id, const Parcel& request);
  [[nodiscard]] Status serveObjects(uint64_t id, Parcel* reply);
  [[nodiscard]] Status reachProcess(uint64_t id, const Parcel& request,
                                    std::vector<UniqueFd>* replyDescriptors);
  [[nodiscard]] Status waitForService(uint64_t id, const Parcel& request);
  // Answers, in the order they came, the connections that wait for `name`.
  void releaseWaiters(const String16& name);
  [[nodiscard]] Status findService(uint64_t id, const Parcel& request, Parcel* reply,
                                   std::vector<UniqueFd>* replyDescriptors);
  // Queues a new connection for the owner's process, written once the reply to the client is out with the
  // client's identity, and adds the client's end to the reply's descriptors.
  [[nodiscard]] Status brokerConnection(uint64_t client, uint64_t owner,
                                        std::vector<UniqueFd>* replyDescriptors);
  // Whether a connection may be brokered to a process that has `waitingForOwner` waiting already.
  bool hasRoomToBroker(size_t waitingForOwner);
  // The descriptors queued on all connections, waiting to be received: the processes' ends of brokered
  // connections and the clients' ends in replies.
  size_t waitingDescriptors();
  [[nodiscard]] Status listServices(const Parcel& request, Parcel* reply) const;
  // Closes the owner of a registration when its connection is already gone at the kernel, so that a name
  // is free at once, not only when the hang-up comes around in the event loop.
  bool ownerIsAlive(uint64_t owner);

  Limits limits_;
  DescriptorBudget budget_;
  std::unique_ptr<UnixListener> listener_;
  std::unique_ptr<ConnectionServer> server_;
  bool listening_ = false;
  // Who opened each connection, as the kernel told at accept; its uid is the one limits are counted for.
  std::unordered_map<uint64_t, CallerIdentity> callerOf_;
  std::unordered_map<uid_t, size_t> connectionsOfUser_;
  Registry registry_;
  uint64_t processMask_ = 0;
  // The connections whose wait for a name is deferred, in the order they came for each name, and the entry
  // of each: a connection waits for one name at most, since its later requests wait behind.
  std::multimap<String16, uint64_t> waiters_;
  std::unordered_map<uint64_t, std::multimap<String16, uint64_t>::iterator> waitOf_;
  // The connections that were given a descriptor to queue since they last had none queued: the only ones
  // that can hold waiting descriptors, so that counting them does not visit every connection.
  std::unordered_set<uint64_t> holdingDescriptors_;
};

}  // namespace tessil
