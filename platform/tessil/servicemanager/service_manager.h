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
#include "tessil/base/string16.h"
#include "tessil/parcel/parcel.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/listener.h"
#include "tessil/transport/poller.h"

namespace tessil {

/// The service manager daemon: the registry of named services, serving every connection from one thread with
/// non-blocking I/O. A connection that sends a bad frame, a request it should not, or that stops reading
/// while its queue fills, is closed, and the names it registered with it.
class ServiceManager {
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

  /// What one peer may hold of the daemon; docs/reliability.md gives the reasons for each value.
  struct Limits {
    /// Connections of one user; a newcomer past it is closed at once, established ones stay.
    size_t connectionsPerUser = 1024;
    /// Connections in all; past it the daemon stops accepting and newcomers wait in the listen queue.
    size_t connections = kMaxConnections;
    /// Requests of one connection that may wait, decoded, behind its backed-up replies; each one past it is
    /// never run and is answered in its turn with STATUS_TOO_MANY_REQUESTS.
    size_t outstandingRequests = 64;
    /// How long a connection may hold part of a frame before it is closed, in milliseconds.
    long long partialFrameMilliseconds = 3000;
  };

  /// Binds the socket at `address` (see UnixListener::open for the folder, the lock and a stale socket).
  static Status open(const std::string& address, std::unique_ptr<ServiceManager>* manager);
  /// The same with limits other than the defaults.
  static Status open(const std::string& address, const Limits& limits,
                     std::unique_ptr<ServiceManager>* manager);

  /// Takes a connected socket as if it had been accepted from a peer of user `uid`, and stores its id. With
  /// feed(), lets tests and fuzzing drive the request handling without a listener.
  Status adopt(UniqueFd socket, uid_t uid, uint64_t* id);
  /// Handles bytes as if they had been read from connection `id`: false when that closed the connection.
  bool feed(uint64_t id, const uint8_t* bytes, size_t size);
  ~ServiceManager();

  /// Makes run() return STATUS_OK when one of the signals arrives; blocks them in the calling thread.
  Status stopOnSignals(std::initializer_list<int> signals);
  /// Serves until requestStop() or a watched signal.
  Status run();
  /// Makes run() return; callable from any thread and from a signal handler.
  void requestStop() const { loop_.waker->wake(); }

 private:
  struct Registration {
    uint64_t owner;
    uint32_t handle;
  };
  using Names = std::map<String16, Registration>;
  struct Connection {
    Connection(UniqueFd socket, uid_t peer) : channel(std::move(socket)), uid(peer) {}
    Channel channel;
    std::vector<Names::iterator> names;
    // The processes (registering connections) this connection was given a connection to: later lookups of
    // their services reuse it.
    std::unordered_set<uint64_t> processesReached;
    // Whether some connection holds this one in its processesReached.
    bool reached = false;
    uint32_t events = 0;
    uid_t uid;
    // Of the requests decoded and waiting behind backed-up replies, the first `admitted` will be handled and
    // the `refused` after them answered with STATUS_TOO_MANY_REQUESTS.
    size_t admitted = 0;
    size_t refused = 0;
  };

  ServiceManager() = default;
  void acceptConnections();
  void serveConnection(uint64_t id, uint32_t events);
  // What follows a read on a connection: its frames handled, its end on a failure, its interest updated.
  bool afterInput(uint64_t id, Status received);
  // Starts or stops the clock on a connection's partial frame; closes those past the limit.
  void trackPartialFrame(uint64_t id, const Connection& connection);
  void closeStalledConnections();
  Deadline nextStallDeadline() const;
  // Marks the requests that wait behind backed-up replies as admitted, up to the cap, or refused.
  void admitWaitingRequests(Connection& connection);
  Status addConnection(UniqueFd socket, uid_t uid, uint64_t* id);
  // Handles the frames decoded so far while the connection's replies fit; false when it was closed.
  bool handleFrames(uint64_t id);
  Status handleTransaction(Connection& connection, uint64_t id, Frame& frame, Parcel* reply,
                           UniqueFd* replyDescriptor);
  Status registerService(Connection& connection, uint64_t id, const Parcel& request);
  Status findService(Connection& connection, const Parcel& request, Parcel* reply, UniqueFd* clientEnd);
  // Queues a new connection for the live owner's process and stores the client's end; the owner's queue is
  // flushed once the reply to the client is out (flushBrokered).
  Status brokerConnection(uint64_t owner, UniqueFd* clientEnd);
  // Sends what brokering queued for the owner of the last brokered connection.
  void flushBrokered();
  Status listServices(const Parcel& request, Parcel* reply) const;
  void updateInterest(uint64_t id, Connection& connection);
  void closeConnection(uint64_t id);
  // Closes the owner of a registration when its connection is already gone at the kernel, so that a name
  // is free at once, not only when the hang-up comes around in the event loop.
  bool ownerIsAlive(uint64_t owner);

  std::unique_ptr<UnixListener> listener_;
  EventLoopControls loop_;
  bool listening_ = false;
  uint64_t nextId_ = 16;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  Limits limits_;
  std::unordered_map<uid_t, size_t> connectionsOfUser_;
  // Connections holding part of a frame, and since when.
  std::map<uint64_t, Deadline::Clock::time_point> partialSince_;
  Names names_;
  // The owner whose connection frame waits for the reply to the lookup that brokered it; 0 for none.
  uint64_t brokeredOwner_ = 0;
};

}  // namespace tessil
