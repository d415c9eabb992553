#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"
#include "tessil/parcel/parcel.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/deadline.h"

namespace tessil {

/// A connection to a process that hosts services, shared by the RemoteQuarns of its services. Any number of
/// threads may call over it at once: their requests go out in turn and each reply goes to the caller of the
/// transaction whose sequence number it carries, in whatever order the process answers. A peer that closes or
/// dies gives STATUS_DEAD_OBJECT at once to every caller, and closes the connection for every object on it:
/// each later transaction gives STATUS_DEAD_OBJECT, and the service manager gives out a new connection on
/// request. A reply for no transaction waiting, or a frame of another kind, is STATUS_BAD_MESSAGE and closes
/// it too. A transaction that passes its deadline gives STATUS_TIMED_OUT; until the process sends that late
/// reply (which is then dropped), every new transaction gives STATUS_TIMED_OUT at once, so that a process
/// that has stopped answering costs one deadline, not one per call.
class ProcessConnection : public RefBase {
 public:
  explicit ProcessConnection(UniqueFd socket);

  /// Sends a transaction to the object with `handle` in that process and, unless one-way, waits for the
  /// reply; the object's status, or the transport's when that failed. A one-way call returns once its request
  /// is sent. The request's objects travel as references (local ones exported, see ProcessRuntime) and copies
  /// of its descriptors go with it; the reply owns the descriptors that came back and resolves the references
  /// it holds through the ProcessRuntime. STATUS_NO_MEMORY when this process had no descriptor free to take
  /// the reply's.
  [[nodiscard]] Status transact(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply,
                                uint32_t flags);
  /// A close-on-exec copy of the connection's socket, to watch it for a hang-up; STATUS_DEAD_OBJECT once a
  /// failure has closed it. Never waits for a transaction in flight.
  [[nodiscard]] Status duplicateSocket(UniqueFd* socket);
  /// Whether a failure has closed it; with `askKernel`, also whether its peer has hung up (one system call),
  /// which closes it. Never waits for a transaction in flight.
  bool isClosed(bool askKernel = false);

 private:
  // A caller's wait for the reply to its transaction.
  struct PendingReply {
    bool arrived = false;
    Frame frame;
  };

  // Each of these runs with lock_ held.
  // Takes the frames decoded so far and hands each reply to its caller, dropping late ones; stops once `own`
  // has its reply. A frame that fits no transaction closes the connection: STATUS_BAD_MESSAGE.
  [[nodiscard]] Status deliverDecoded(PendingReply* own);
  // Reads what the socket holds now and delivers it; the status that closed the connection, if one did.
  [[nodiscard]] Status readAvailable(PendingReply* own);
  // Closes the connection for every caller and wakes those that wait.
  void closeForAll();
  // Bytes of the stream written so far.
  uint64_t bytesWritten() const;
  // Waits outside the lock for `events` on the socket; the events that came, 0 at the deadline.
  short waitUnlocked(std::unique_lock<std::mutex>& guard, short events, Deadline deadline);

  std::mutex lock_;
  // Signals a reply delivered, the reader's place free, or the connection closed.
  std::condition_variable changed_;
  // The socket stays open while a thread may wait on it outside the lock; see closeForAll.
  std::unique_ptr<Channel> channel_;
  int socket_ = -1;
  std::atomic<bool> closed_{false};
  // Threads waiting on the socket outside the lock.
  int waitingOnSocket_ = 0;
  // Whether a thread waits for input on the socket; the others wait on changed_ meanwhile.
  bool readerActive_ = false;
  // Bytes queued on the channel since it was made.
  uint64_t bytesQueued_ = 0;
  // The callers waiting, by the sequence number of their transaction.
  std::unordered_map<uint32_t, PendingReply*> waiting_;
  // Transactions whose callers gave up at their deadline: their replies are still to come.
  std::unordered_set<uint32_t> lateReplies_;
};

}  // namespace tessil
