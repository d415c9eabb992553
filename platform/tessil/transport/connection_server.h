#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/parcel/parcel.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/deadline.h"
#include "tessil/transport/poller.h"

namespace tessil {

/// Serves framed connections from one thread: each connection's requests are read within budgets, handed to
/// the owner one at a time and answered in order, or as they are completed (Limits::repliesInAnyOrder). The
/// limits that keep one faulty or hostile peer from costing more than its own connection live here, so that
/// they hold alike wherever connections are served (the service manager, a service's process).
///
/// Thread-safety: runOnLoop and requestStop may be called from any thread; every other member only from the
/// thread that runs the loop (run, runOnce), or before it runs. Other threads act on the server through
/// runOnLoop. An owner that serves from several threads in turn guards the server with a lock of its own:
/// runOnce releases it for the wait alone, and any thread that holds it may act on the server meanwhile
/// (then settleAfterAction).
class ConnectionServer {
 public:
  /// What one peer, and all of them together, may hold.
  struct Limits {
    /// A connection's requests are left unread while this many bytes of its replies wait to be written ...
    size_t replyBacklogBytes = 256 * 1024;
    /// ... or while this many descriptors do.
    size_t replyBacklogDescriptors = 32;
    /// Requests of one connection that may wait, decoded, behind its backed-up replies; each one past it is
    /// never handled and is answered in its turn with STATUS_TOO_MANY_REQUESTS. With repliesInAnyOrder, also
    /// the deferred replies one connection may have at once: while it has that many it is not read.
    size_t outstandingRequests = 64;
    /// Whether a deferred reply lets the connection's later requests be read and handled meanwhile, their
    /// replies going out in the order they are completed; when not, one deferred reply holds the connection
    /// back and replies go out in the order of the requests.
    bool repliesInAnyOrder = false;
    /// How long a connection may hold part of a frame while it is being read, in milliseconds; the clock
    /// stands still while the server does not read it: its replies back up or are deferred, or there is no
    /// room (heldInputBytes, queuedReplyBytesTotal).
    long long partialFrameMilliseconds = 3000;
    /// The input held for all connections together: the partial frames of connections being read, counted at
    /// the length they announce, those of connections the server does not read (for their replies, deferred
    /// replies or queuedReplyBytesTotal) at the bytes received, since they cannot grow, and decoded requests.
    /// Past it, no connection starts a new frame, or goes on with one it was stopped in, until held input
    /// drops below it again; a connection being read may finish the frame it has started.
    size_t heldInputBytes = 32 * 1024 * 1024;
    /// Bytes read from one connection per wake-up, so that one busy peer cannot starve the others.
    size_t readBudget = 256 * 1024;
    /// The reply bytes queued for all connections together. While they reach it no request is handled and no
    /// connection is read, and a connection whose queue has not shrunk for partialFrameMilliseconds meanwhile
    /// is closed. Replies completed for deferred requests are queued all the same.
    size_t queuedReplyBytesTotal = 16 * 1024 * 1024;
    /// Whether requests may carry descriptors, of any kind; when not, one that does closes its connection.
    bool acceptsDescriptors = false;
  };

  /// What the server's owner does with what arrives.
  class Owner {
   public:
    virtual ~Owner() = default;
    /// Handles one request of connection `id`, whose descriptors it may take, and returns the status for its
    /// reply, which carries `reply` and `replyDescriptors`. More than kMaxFrameDescriptors of those: the
    /// reply is STATUS_MESSAGE_TOO_LARGE with nothing in it. A request whose descriptors were lost never
    /// comes here. May close connections, this one included.
    [[nodiscard]] virtual Status handleRequest(uint64_t id, Frame& request, Parcel* reply,
                                               std::vector<UniqueFd>* replyDescriptors) = 0;
    /// Connection `id` is gone: closed by its peer, for a fault or a limit, or by closeConnection.
    virtual void connectionClosed(uint64_t id) = 0;
    /// Events on a descriptor the owner watches (see watch).
    virtual void ownEvents(uint64_t /*token*/, uint32_t /*events*/) {}
    /// When the owner next wants timerExpired; never by default.
    virtual Deadline nextTimer() const { return Deadline::never(); }
    virtual void timerExpired() {}
  };

  /// The first token an owner may watch its own descriptors under; tokens below it are the loop's own.
  static constexpr uint64_t kFirstOwnerToken = 4;
  /// The token under which the loop watches for tasks queued by runOnLoop.
  static constexpr uint64_t kTasksToken = 1;

  /// Work for the loop thread: any callable taking nothing, which may own what cannot be copied (a parcel,
  /// descriptors).
  class Task {
   public:
    template <typename Callable>
    Task(Callable callable) : callable_(std::make_unique<Holder<Callable>>(std::move(callable))) {}
    void operator()() { callable_->run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run() = 0;
    };
    template <typename Callable>
    struct Holder : Base {
      explicit Holder(Callable made) : callable(std::move(made)) {}
      void run() override { callable(); }
      Callable callable;
    };
    std::unique_ptr<Base> callable_;
  };
  /// Connection ids start here and are never reused; tokens from kFirstOwnerToken up to it are the owner's.
  static constexpr uint64_t kFirstConnectionId = 1024;

  [[nodiscard]] static Status create(const Limits& limits, Owner* owner,
                                     std::unique_ptr<ConnectionServer>* server);
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  /// Makes run() return STATUS_OK when one of the signals arrives; blocks them in the calling thread.
  [[nodiscard]] Status stopOnSignals(std::initializer_list<int> signals) {
    return loop_.stopOnSignals(signals);
  }
  /// Serves until requestStop() or a watched signal.
  [[nodiscard]] Status run();
  /// Waits for events until `until` at the latest and handles them; `stopped` tells whether a stop was asked.
  [[nodiscard]] Status runOnce(Deadline until, bool* stopped) { return runOnce(until, stopped, nullptr); }
  /// The same, called with the owner's lock on the server held in `state`, which is released while it waits.
  [[nodiscard]] Status runOnce(Deadline until, bool* stopped, std::unique_lock<std::mutex>* state);
  /// After a thread acted on the server outside runOnce, under the owner's lock: what runOnce does after its
  /// events, and a wake-up for the thread waiting in runOnce when the server's next deadline came earlier.
  void settleAfterAction();
  /// Makes run() return; callable from any thread and from a signal handler.
  void requestStop() const { loop_.waker->wake(); }
  /// Runs `task` on the loop thread at its next turn, after the tasks queued before it; callable from any
  /// thread. Tasks still queued when the server is destroyed are destroyed without running.
  void runOnLoop(Task task);

  /// Watches a descriptor of the owner's under `token` (kFirstOwnerToken up to kFirstConnectionId).
  [[nodiscard]] Status watch(int fd, uint32_t events, uint64_t token) {
    return loop_.poller->add(fd, events, token);
  }
  [[nodiscard]] Status rewatch(int fd, uint32_t events, uint64_t token) {
    return loop_.poller->modify(fd, events, token);
  }
  void unwatch(int fd) { loop_.poller->remove(fd); }

  /// Serves a connected, non-blocking socket from now on; its id goes to `id`. The peer may send descriptors
  /// only when the limits accept them.
  [[nodiscard]] Status addConnection(UniqueFd socket, uint64_t* id);
  /// Closes the connection, telling the owner; nothing when it is already gone.
  void closeConnection(uint64_t id);
  bool hasConnection(uint64_t id) const { return connections_.contains(id); }
  size_t connectionCount() const { return connections_.size(); }
  /// The channel of a connection, for frames the owner sends on its own; null when it is gone. Frames
  /// queued there while a request is handled are written once its reply has gone out (see flushAfterReply).
  Channel* channel(uint64_t id);
  /// Writes what is queued on connection `id` once the reply being made has gone out, or at once outside a
  /// request; a connection whose queue cannot be written is closed.
  void flushAfterReply(uint64_t id);

  /// A deferred reply: the connection and the sequence number of the request it answers.
  struct DeferredReplyId {
    uint64_t connection = 0;
    uint32_t sequence = 0;
    /// False when nothing was deferred.
    bool valid() const { return connection != 0; }
  };
  /// Holds back the reply to the request of connection `id` being handled: what handleRequest returns for it
  /// is dropped, and completeDeferredReply answers it later. Until then, without repliesInAnyOrder, the
  /// connection is not read (a hang-up still closes it) and its waiting requests are not handled, so replies
  /// stay in order; with it, the connection is served on up to Limits::outstandingRequests deferred replies.
  /// Nothing, and an invalid id, for another connection, outside handleRequest, for a one-way request, or a
  /// second time for the same request.
  DeferredReplyId deferReply(uint64_t id);
  /// Answers the deferred request `sequence` of connection `id`, then handles the requests that waited
  /// behind it: once the current request's reply is out when called from handleRequest, before returning
  /// otherwise (the connection may close meanwhile). More than kMaxFrameDescriptors descriptors: the reply is
  /// STATUS_MESSAGE_TOO_LARGE with nothing in it. STATUS_NAME_NOT_FOUND, the descriptors closed, when the
  /// connection is gone or defers no such reply; a reply that cannot be queued gives its status, and the
  /// request stays deferred.
  [[nodiscard]] Status completeDeferredReply(uint64_t id, uint32_t sequence, Status status,
                                             const Parcel& reply, std::vector<UniqueFd> descriptors = {});
  /// Answers the oldest deferred request of connection `id`: the only one without repliesInAnyOrder.
  [[nodiscard]] Status completeDeferredReply(uint64_t id, Status status, const Parcel& reply);

  /// Handles bytes as if they had been read from connection `id` with `descriptors`, or with descriptors
  /// lost: false when that closed it. With addConnection, lets tests and fuzzing drive a server without a
  /// peer.
  bool feed(uint64_t id, const uint8_t* bytes, size_t size, std::vector<UniqueFd> descriptors = {},
            bool descriptorsLost = false);

  const Limits& limits() const { return limits_; }
  /// Input held for all connections together (see Limits::heldInputBytes).
  size_t heldInputBytes() const { return heldInputBytes_; }
  /// Reply bytes queued for all connections together (see Limits::queuedReplyBytesTotal).
  size_t queuedReplyBytes() const { return queuedReplyBytes_; }

 private:
  struct Connection {
    Connection(UniqueFd socket, Channel::DescriptorPolicy policy) : channel(std::move(socket), policy) {}
    Channel channel;
    uint32_t events = 0;
    // Of the requests decoded and waiting behind backed-up replies, the first `admitted` will be handled and
    // the `refused` after them answered with STATUS_TOO_MANY_REQUESTS.
    size_t admitted = 0;
    size_t refused = 0;
    // What this connection adds to heldInputBytes_, and to queuedReplyBytes_.
    size_t held = 0;
    size_t queued = 0;
    // When its queue last shrank or was started.
    Deadline::Clock::time_point outputSince{};
    // The partial-frame clock: the time it has run before, and since when it runs now, if it does.
    Deadline::Clock::duration partialElapsed{};
    bool partialRunning = false;
    Deadline::Clock::time_point partialSince{};
    uint64_t framesSeen = 0;
    // Whether it is left unread for want of room in the input budget or under queuedReplyBytesTotal (and so
    // in waitingForRoom_).
    bool waitingForRoom = false;
    // The sequence numbers of the requests whose replies the owner holds back (deferReply), oldest first.
    std::vector<uint32_t> deferred;
  };

  ConnectionServer(const Limits& limits, Owner* owner) : limits_(limits), owner_(owner) {}
  // Whether the connection's deferred replies keep its requests from being read and handled.
  bool heldBackByDeferred(const Connection& connection) const {
    return limits_.repliesInAnyOrder ? connection.deferred.size() >= limits_.outstandingRequests
                                     : !connection.deferred.empty();
  }
  void runTasks();
  void serve(uint64_t id, uint32_t events);
  // What follows a read: the requests handled, the connection closed on a failure, its accounting updated.
  bool afterInput(uint64_t id, Status received);
  // Handles the requests decoded so far while the replies fit; false when the connection was closed.
  bool handleRequests(uint64_t id);
  void admitWaitingRequests(Connection& connection);
  // Brings the held input, the partial-frame clock and the poll interest up to date.
  void account(uint64_t id, Connection& connection);
  void updateInterest(uint64_t id, Connection& connection);
  void accountInput(Connection& connection);
  void accountOutput(uint64_t id, Connection& connection);
  void noteOutputTotal();
  bool overBudget() const { return heldInputBytes_ >= limits_.heldInputBytes; }
  // Starts or stops the clock of a full input budget.
  void noteInputTotal();
  // Closes, largest first, the connections that hold input and are not read, until the budget has room.
  void closeHoldersOfInput();
  // Lets connections that wait for room in the input budget read again once there is some.
  void resumeWaitingForRoom();
  void flushDeferred();
  // Writes the replies completed by completeDeferredReply and handles what waited behind them.
  void resumeCompleted();
  Deadline nextPartialFrameDeadline() const;
  void closeStalledConnections();

  Limits limits_;
  Owner* owner_;
  EventLoopControls loop_;
  uint64_t nextId_ = kFirstConnectionId;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  size_t heldInputBytes_ = 0;
  size_t queuedReplyBytes_ = 0;
  // Whether queuedReplyBytes_ reaches its limit, since when, and whether it just stopped reaching it.
  bool outputFull_ = false;
  Deadline::Clock::time_point outputFullSince_{};
  // Since when the input held has stood at its budget, while it does.
  bool inputFull_ = false;
  Deadline::Clock::time_point inputFullSince_{};
  bool outputJustFreed_ = false;
  // Connections with queued output.
  std::unordered_set<uint64_t> withOutput_;
  // Connections not read for want of room in the input budget.
  std::unordered_set<uint64_t> waitingForRoom_;
  // Connections whose partial-frame clock runs (partialRunning).
  std::unordered_set<uint64_t> clocked_;
  // Connections whose queue is written once the reply being made has gone out.
  std::vector<uint64_t> deferredFlushes_;
  bool handling_ = false;
  // The request being handled, for deferReply.
  uint64_t handlingId_ = 0;
  uint32_t handlingSequence_ = 0;
  bool handlingOneWay_ = false;
  bool handlingDeferred_ = false;
  // Connections whose deferred reply was completed and whose requests are to be handled again.
  std::vector<uint64_t> completed_;
  bool resuming_ = false;
  std::vector<epoll_event> ready_;
  // Whether runOnce waits with the owner's lock released, and until when at the latest.
  bool waiting_ = false;
  Deadline waitingUntil_ = Deadline::never();
  // Wakes the loop for tasks queued by runOnLoop; the loop's own waker means "stop".
  std::unique_ptr<Waker> taskWaker_;
  // A leaf lock: held only to queue or take tasks, never while one runs.
  std::mutex tasksMutex_;
  std::vector<Task> tasks_;
};

}  // namespace tessil
