#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/ipc/object_table.h"
#include "tessil/ipc/process_connection.h"
#include "tessil/ipc/quarn.h"
#include "tessil/ipc/service_manager_client.h"
#include "tessil/ipc/worker_pool.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/connection_server.h"

namespace tessil {

class ProcessRuntime;

/// What ProcessRuntime does (process_runtime.h says what it promises). A ConnectionServer serves the
/// connections that the manager brokers to this process, the process's connection to the manager with its
/// registrations, and the sockets watched for death notices. Two threads take turns at it: the one that leads
/// waits for events and handles them; given a call while the other stands by, it runs the call itself, and
/// the other takes the lead only if the call runs longer than kTakeoverMilliseconds. Other transactions go to
/// a WorkerPool. Whichever thread made a reply writes it, under serverLock_.
class RuntimeCore : private ConnectionServer::Owner {
 public:
  /// A client's requests are left unread while this many bytes of its replies wait to be written.
  static constexpr size_t kReplyBacklogBytes = 2 * kMaxParcelSize;
  /// Requests waiting for a serving thread, for all connections together; one past it is answered
  /// STATUS_TOO_MANY_REQUESTS.
  static constexpr size_t kQueuedRequestBytes = 32 * 1024 * 1024;
  static constexpr long long kFirstReconnectMilliseconds = 20;
  static constexpr long long kLastReconnectMilliseconds = 500;
  static constexpr size_t kMaxWatchedProcesses = 1000;
  /// The first of the tokens under which the loop watches connections for death notices.
  static constexpr uint64_t kFirstDeathToken = 16;
  /// How long a call run by the leading thread may keep the process from reading before the thread that
  /// stands by takes the lead.
  static constexpr long long kTakeoverMilliseconds = 2;

  /// The limits its clients are served with.
  static ConnectionServer::Limits defaultLimits();

  /// Connects to the manager at `address`, asks it for this process's id and starts the loop.
  [[nodiscard]] static Status start(const std::string& address, size_t threads, wp<ProcessRuntime> owner,
                                    std::unique_ptr<RuntimeCore>* core);
  ~RuntimeCore() override;
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;

  /// The runtime this core works for, which kept replies hold weakly.
  const wp<ProcessRuntime>& owner() const { return owner_; }
  /// Ends the loop and the serving threads (waiting for running handlers). Not from the runtime's threads.
  void stop();
  const std::string& address() const { return address_; }
  /// Whether the calling thread is one of the runtime's: one that takes turns at the server or a serving
  /// thread.
  bool isOwnThread() const;

  [[nodiscard]] Status addService(const String16& name, const sp<IQuarn>& service);
  uint32_t exportObject(const sp<IQuarn>& object) { return objects_.exportObject(object); }
  sp<IQuarn> exportedObject(uint32_t handle) const { return objects_.find(handle); }
  [[nodiscard]] Status flattenObjects(const Parcel& parcel, std::vector<uint8_t>* bytes);
  [[nodiscard]] Status resolve(const ObjectReference& reference, sp<IQuarn>* object);
  uint64_t ownProcess() const;
  bool isOwnProcess(uint64_t process) const;
  [[nodiscard]] Status notifyOnDeath(const sp<ProcessConnection>& connection, DeathNotice notice,
                                     uint64_t* link);
  [[nodiscard]] Status cancelDeathNotice(uint64_t link);

  /// Answers the transaction `sequence` of `connection`; from any thread, once.
  void sendReply(uint64_t connection, uint32_t sequence, Status status, Parcel reply);
  /// Runs a transaction that reached the process; on a serving thread.
  void serveTransaction(uint64_t connection, Frame& request, const CallerIdentity& caller);
  /// A queued transaction has left the queue for a serving thread.
  void requestDequeued(size_t bytes) { queuedRequestBytes_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  // What a thread that registers a name waits for: the manager's first answer.
  struct Answer {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    Status status = STATUS_OK;
    void set(Status result);
  };
  enum class State { kWanted, kAsked, kHeld, kDropped };
  struct Registration {
    String16 name;
    uint32_t handle;
    // Kept alive here: the object table's entries are weak.
    sp<IQuarn> service;
    State state;
    // The thread waiting in addService, until the first answer.
    std::shared_ptr<Answer> waiter;
  };
  struct Watch {
    sp<ProcessConnection> connection;
    // A copy of the connection's socket: the loop watches it, and it keeps the socket open.
    UniqueFd socket;
    std::vector<uint64_t> links;
  };
  struct Link {
    uint64_t token;
    DeathNotice notice;
  };

  RuntimeCore(std::string address, size_t threads, wp<ProcessRuntime> owner)
      : address_(std::move(address)), owner_(std::move(owner)), pool_(threads) {}

  // The threads that take turns at the server; `leading` for the one that starts in the lead.
  void takeTurns(bool leading);
  // Serves the server until the leading thread is given a call to run itself (in `job`); false when the
  // runtime stops or the poller fails.
  bool lead(std::unique_ptr<WorkerPool::Job>* job);
  // Runs the call with the server left to the thread standing by; true when this thread keeps the lead.
  bool runWhileStandbyWatches(std::unique_ptr<WorkerPool::Job> job);
  // Waits until the leading thread has run a call for kTakeoverMilliseconds; true when it takes the lead,
  // false when the runtime stops.
  bool standBy();
  void setTakeoverTimer(long long nanoseconds);

  // ConnectionServer::Owner, on the loop.
  [[nodiscard]] Status handleRequest(uint64_t id, Frame& request, Parcel* reply,
                                     std::vector<UniqueFd>* replyDescriptors) override;
  void connectionClosed(uint64_t id) override;
  void ownEvents(uint64_t token, uint32_t events) override;
  Deadline nextTimer() const override;
  void timerExpired() override;

  // The manager connection, on the loop.
  [[nodiscard]] Status attachManager(UniqueFd socket);
  void beginRegistration(const String16& name, uint32_t handle, const sp<IQuarn>& service,
                         const std::shared_ptr<Answer>& answer);
  void serveManager(uint32_t events);
  [[nodiscard]] Status handleManagerFrame(Frame& frame);
  [[nodiscard]] Status askToServe();
  [[nodiscard]] Status askForName(size_t index);
  [[nodiscard]] Status askForWantedNames();
  void updateManagerInterest();
  void loseManager();
  void scheduleReconnect();
  void reconnect();
  void deathWatchFired(uint64_t token);

  // This process's id, waited for until the manager gives it; not on the loop.
  [[nodiscard]] Status awaitOwnProcess(uint64_t* process);
  sp<ServiceManagerClient> managerClient();
  void dropManagerClient(const sp<ServiceManagerClient>& client);

  const std::string address_;
  wp<ProcessRuntime> owner_;
  std::unique_ptr<ConnectionServer> server_;
  std::vector<std::thread> turnThreads_;
  WorkerPool pool_;
  ObjectTable objects_;
  std::atomic<size_t> queuedRequestBytes_{0};

  // Held by the thread acting on server_ and on the state below: the leading thread while it handles events
  // (released while it waits for them), any thread that writes a reply. Never held while a handler runs.
  std::mutex serverLock_;
  // A call the leading thread takes to run itself.
  std::unique_ptr<WorkerPool::Job> localCall_;
  std::unique_ptr<Channel> manager_;
  uint32_t managerEvents_ = 0;
  std::vector<Registration> registrations_;
  // The requests the manager has yet to answer, in the order they were sent: the sequence number of each and
  // the index of its registration (kServeRequest for the request for this process's id).
  std::deque<std::pair<uint32_t, size_t>> asked_;
  long long reconnectDelay_ = kFirstReconnectMilliseconds;
  Deadline reconnectAt_ = Deadline::never();
  Deadline askAgainAt_ = Deadline::never();
  Deadline answerBy_ = Deadline::never();
  std::unordered_map<uint64_t, CallerIdentity> callers_;

  // Shared between threads, under lock_, a leaf: nothing is waited for while it is held.
  mutable std::mutex lock_;
  std::condition_variable identityChanged_;
  uint64_t ownProcess_ = 0;
  // Every id this process has had, its current one among them: references minted under an earlier manager
  // still name this process's objects.
  std::vector<uint64_t> ownProcesses_;
  bool stopping_ = false;
  std::unordered_map<uint64_t, Watch> watches_;
  std::unordered_map<const ProcessConnection*, uint64_t> watchOf_;
  std::unordered_map<uint64_t, Link> links_;
  uint64_t nextLink_ = 1;
  uint64_t nextToken_ = 0;

  // Which thread has the lead, under turnLock_, a leaf: whether the leading thread runs a call and the server
  // is left to the thread standing by, and whether the turns end.
  std::mutex turnLock_;
  bool leadVacant_ = false;
  // Since when the leading thread runs its call, and whether the takeover timer is set or expired unread,
  // and when it expires.
  Deadline::Clock::time_point vacantSince_{};
  bool takeoverTimerSet_ = false;
  Deadline::Clock::time_point takeoverAt_{};
  bool turnsStopping_ = false;
  // Whether a thread stands by, which a call run by the leading thread needs.
  std::atomic<bool> standingBy_{false};
  // Set for kTakeoverMilliseconds while the leading thread runs a call; the thread standing by waits on it.
  UniqueFd takeoverTimer_;

  // Guards client_ alone, a leaf.
  std::mutex clientLock_;
  sp<ServiceManagerClient> client_;
};

}  // namespace tessil
