#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/deadline.h"
#include "tessil/transport/frame.h"

namespace tessil {

/// A connection over which any number of threads send transactions at once. Their requests go out in turn and
/// each reply goes to the caller of the transaction whose sequence number it carries, in whatever order the
/// peer answers. No lock is held while a caller waits: one waiting caller at a time reads for all of them.
/// A peer that closes or breaks the stream, or a frame that fits no transaction waiting (a reply to none, or
/// a frame of another kind: STATUS_BAD_MESSAGE), closes the connection for every caller at once, and each
/// later call gives STATUS_DEAD_OBJECT. A transaction that passes its deadline once sent gives
/// STATUS_TIMED_OUT and its reply stays owed: until that late reply comes (and is dropped), every new call
/// gives STATUS_TIMED_OUT at once, unsent. One whose request was not wholly written by its deadline closes
/// the connection.
class MultiplexedChannel {
 public:
  /// Takes the socket, which must be non-blocking; without one, the connection is closed from the start.
  MultiplexedChannel(UniqueFd socket, Channel::DescriptorPolicy policy);

  /// Sends a transaction for the object `target` of the peer, with `descriptors` attached, and unless `flags`
  /// has kFrameFlagOneWay waits until `deadline` for its reply, which is stored in `reply`. Returns the
  /// transport's status, not the reply's; a one-way call returns once its request is written.
  [[nodiscard]] Status call(uint32_t target, uint32_t code, uint32_t flags, const uint8_t* payload,
                            size_t size, std::vector<UniqueFd> descriptors, Deadline deadline, Frame* reply);
  /// Queues a transaction without sending it: it goes out with the next request written (in the same write
  /// when both are small) or at its await, whose sequence number is stored in `sequence`. Its reply is kept
  /// when it comes, until await takes it.
  [[nodiscard]] Status post(uint32_t target, uint32_t code, const uint8_t* payload, size_t size,
                            uint32_t* sequence);
  /// Sends what is queued and waits until `deadline` for the reply to the transaction that post gave
  /// `sequence`, as call does; STATUS_BAD_VALUE for a sequence that no post gave or that was awaited already.
  [[nodiscard]] Status await(uint32_t sequence, Deadline deadline, Frame* reply);
  /// Closes the connection for every caller: those waiting give STATUS_DEAD_OBJECT at once.
  void close();
  /// Whether it is closed.
  bool isClosed() const { return closed_; }
  /// Whether it is closed, once the kernel has been asked whether the peer hung up (one system call), which
  /// closes it. Never waits for a call in flight.
  bool closeIfPeerHungUp();
  /// A close-on-exec copy of the socket, to watch it for a hang-up; STATUS_DEAD_OBJECT once it is closed.
  /// Never waits for a call in flight.
  [[nodiscard]] Status duplicateSocket(UniqueFd* socket);

 private:
  // A caller's wait for the reply to its transaction.
  struct PendingReply {
    bool arrived = false;
    Frame frame;
  };

  // Each of these runs with lock_ held.
  // Sends the stream up to `requestEnd` and waits until `deadline` for `pending`, the reply to `sequence`
  // (none for a one-way transaction); the status when it does not come.
  [[nodiscard]] Status waitForReply(std::unique_lock<std::mutex>& guard, PendingReply* pending,
                                    uint32_t sequence, uint64_t requestEnd, bool oneWay, Deadline deadline);
  // Queues a transaction; its sequence number and the end of its request in the stream.
  [[nodiscard]] Status queueTransaction(uint32_t target, uint32_t code, uint32_t flags,
                                        const uint8_t* payload, size_t size,
                                        std::vector<UniqueFd> descriptors, uint32_t* sequence,
                                        uint64_t* requestEnd);
  // Takes the frames decoded so far and hands each reply to its caller, dropping late ones; stops once `own`
  // has its reply. A frame that fits no transaction closes the connection: STATUS_BAD_MESSAGE.
  [[nodiscard]] Status deliverDecoded(PendingReply* own);
  // Reads what the socket holds now and delivers it; the status that closed the connection, if one did.
  [[nodiscard]] Status readAvailable(PendingReply* own);
  // Closes the connection for every caller and wakes those that wait.
  void closeForAll();
  // Removes the caller waiting for the reply to `sequence` from waiting_; that caller, or null.
  PendingReply* takeWaiting(uint32_t sequence);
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
  // The callers waiting, with the sequence number of their transaction. A connection has few at a time, one
  // a calling thread, so a search beats a hash map, which would allocate a node for every call.
  std::vector<std::pair<uint32_t, PendingReply*>> waiting_;
  // The transactions posted and not yet awaited, by sequence number: their replies, and where their requests
  // end in the stream. Each is in waiting_ too.
  struct Posted {
    PendingReply reply;
    uint64_t requestEnd = 0;
  };
  std::unordered_map<uint32_t, std::unique_ptr<Posted>> posted_;
  // Transactions whose callers gave up at their deadline: their replies are still to come.
  std::unordered_set<uint32_t> lateReplies_;
};

}  // namespace tessil
