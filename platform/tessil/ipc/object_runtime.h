#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"
#include "tessil/ipc/quarn.h"
#include "tessil/parcel/parcel.h"

namespace tessil {

class HostCore;
class ProcessConnection;
class ServiceManagerClient;

/// What lets objects travel between processes; one per process, never destroyed.
///
/// An object of this process that is passed in a parcel is exported: it gets a handle, never reused, and the
/// process serves calls to it for as long as the process itself keeps the object. The entry is weak: a
/// reference held in another process does not keep the object alive, and a call that comes after it is gone
/// is answered with STATUS_DEAD_OBJECT. Exported objects are called on the process's serving thread, which
/// the runtime starts the first time an object is passed or a death notice is asked for. That thread has a
/// connection of its own to the service manager, declared as serving objects, which gives the process its id
/// and over which the manager brokers the clients that reach it; it also runs the death notices.
///
/// A reference read from a parcel is resolved through the runtime's own connection to the manager, one
/// connection per process reached; a reference to this process's own object gives the object itself.
class ObjectRuntime final : public ObjectResolver {
 public:
  /// Death notices of this many processes can be watched at once.
  static constexpr size_t kMaxWatchedProcesses = 1000;

  static ObjectRuntime& instance();

  /// The manager that the runtime reaches from now on, unless its serving thread has started already: a
  /// process that connects to a manager at an address of its own says so here.
  void useManagerAddress(const std::string& address);

  /// The handle of `object` in this process, exporting it the first time; 0 once the process has given out
  /// every handle.
  uint32_t exportObject(const sp<IQuarn>& object);
  /// The exported object with that handle while it lives; null when there is none or it is gone.
  sp<IQuarn> exportedObject(uint32_t handle);

  /// A copy of the parcel's bytes with the reference of each object written into its entry: a remote object
  /// names its owner, a local one is exported (which may start the serving thread).
  /// STATUS_INVALID_OPERATION for a remote object whose process is unknown (reached over a connection that no
  /// manager brokered), or the status of a serving thread that could not start.
  [[nodiscard]] Status flattenObjects(const Parcel& parcel, std::vector<uint8_t>* bytes);
  /// The object a reference names: this process's own object (or a dead one when it is gone), or a remote
  /// object over a connection to its process. A process that cannot be reached gives an object whose calls
  /// fail with STATUS_DEAD_OBJECT; STATUS_BAD_VALUE only for a reference that names no process.
  [[nodiscard]] Status resolve(const ObjectReference& reference, sp<IQuarn>* object) override;

  /// Runs `notice` once on the serving thread when the peer of `connection` goes (its process died or closed
  /// the connection); `link` names the request for cancelDeathNotice. STATUS_DEAD_OBJECT when it is gone
  /// already, STATUS_NO_MEMORY past kMaxWatchedProcesses.
  [[nodiscard]] Status notifyOnDeath(const sp<ProcessConnection>& connection, DeathNotice notice,
                                     uint64_t* link);
  /// Withdraws a death notice: it will not run once this returns STATUS_OK. STATUS_NAME_NOT_FOUND when it was
  /// withdrawn before or has run (or is running) already.
  [[nodiscard]] Status cancelDeathNotice(uint64_t link);

  /// This process's id at the manager: that of its serving connection; 0 before it serves.
  uint64_t ownProcess() const;
  /// For the serving core: the id its (new) manager connection was given.
  void setOwnProcess(uint64_t process);
  /// For the serving core: whether `token` watches a process for death notices.
  static bool isDeathToken(uint64_t token);
  /// For the serving core: a watched connection reported a hang-up.
  void deathWatchFired(uint64_t token);

 private:
  ObjectRuntime() = default;
  [[nodiscard]] Status ensureServing();
  std::string managerAddress();
  sp<ServiceManagerClient> managerClient();
  void dropManagerClient(const sp<ServiceManagerClient>& client);

  struct Watch {
    sp<ProcessConnection> connection;
    // A copy of the connection's socket: the serving thread watches it, and it keeps the socket open.
    UniqueFd socket;
    std::vector<uint64_t> links;
  };
  struct Link {
    uint64_t token;
    DeathNotice notice;
  };

  mutable std::mutex lock_;
  std::string address_;
  uint64_t ownProcess_ = 0;
  uint32_t nextHandle_ = 1;
  std::unordered_map<uint32_t, wp<IQuarn>> exported_;
  std::unordered_map<const IQuarn*, uint32_t> handleOf_;
  size_t sweepAt_ = 64;
  std::unordered_map<uint64_t, Watch> watches_;
  std::unordered_map<const ProcessConnection*, uint64_t> watchOf_;
  std::unordered_map<uint64_t, Link> links_;
  uint64_t nextLink_ = 1;
  uint64_t nextToken_ = 0;

  // Held while the serving thread starts, apart from lock_, so that the objects already exported are served
  // meanwhile.
  std::mutex startLock_;
  std::unique_ptr<HostCore> serving_;

  std::mutex clientLock_;
  sp<ServiceManagerClient> client_;
};

}  // namespace tessil
