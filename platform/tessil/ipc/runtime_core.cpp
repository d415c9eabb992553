#include "tessil/ipc/runtime_core.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>

#include "tessil/base/system_call.h"
#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/process_connection.h"
#include "tessil/ipc/process_runtime.h"
#include "tessil/ipc/remote_quarn.h"
#include "tessil/ipc/service_manager_client.h"
#include "tessil/ipc/transaction_deadline.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/trust.h"

namespace tessil {

namespace {

constexpr uint64_t kManagerToken = ConnectionServer::kFirstOwnerToken;
// What asked_ records for the request for this process's id, in the place of a registration's index.
constexpr size_t kServeRequest = SIZE_MAX;

// The runtime whose server the calling thread acts on (holding its serverLock_), whose lead it has while it
// handles events, and whose turns it takes.
thread_local const RuntimeCore* actingOnServer = nullptr;
thread_local const RuntimeCore* leadingTurn = nullptr;
thread_local const RuntimeCore* turnThreadOf = nullptr;

// Marks the calling thread as acting on a runtime's server for as long as it lives.
class ActingOnServer {
 public:
  explicit ActingOnServer(const RuntimeCore* core) : previous_(actingOnServer) { actingOnServer = core; }
  ~ActingOnServer() { actingOnServer = previous_; }
  ActingOnServer(const ActingOnServer&) = delete;
  ActingOnServer& operator=(const ActingOnServer&) = delete;

 private:
  const RuntimeCore* const previous_;
};

bool isDeathToken(uint64_t token) {
  return token >= RuntimeCore::kFirstDeathToken &&
         token < RuntimeCore::kFirstDeathToken + RuntimeCore::kMaxWatchedProcesses;
}

// Runs the object's handler. Nothing thrown there may cross to the peer or unwind a serving thread.
Status dispatch(IQuarn& object, TransactionContext& context, uint32_t code, const Parcel& request,
                Parcel* reply) {
  Status status;
  try {
    status = object.handleTransaction(context, code, request, reply);
  } catch (const std::bad_alloc&) {
    status = STATUS_NO_MEMORY;
  } catch (...) {
    status = STATUS_INVALID_OPERATION;
  }
  if (status == STATUS_NO_MEMORY || status == STATUS_INVALID_OPERATION) reply->clear();
  return status;
}

class RuntimeReplySink : public ReplySink {
 public:
  RuntimeReplySink(wp<ProcessRuntime> runtime, uint64_t connection, uint32_t sequence)
      : runtime_(std::move(runtime)), connection_(connection), sequence_(sequence) {}
  void send(Status status, Parcel reply) override {
    // A reply kept past its runtime's end has no connection left to go to.
    if (const sp<ProcessRuntime> runtime = runtime_.promote()) {
      runtime->core().sendReply(connection_, sequence_, status, std::move(reply));
    }
  }

 private:
  const wp<ProcessRuntime> runtime_;
  const uint64_t connection_;
  const uint32_t sequence_;
};

class RuntimeContext : public TransactionContext {
 public:
  RuntimeContext(RuntimeCore* core, uint64_t connection, uint32_t sequence, const CallerIdentity& caller,
                 uint32_t flags)
      : TransactionContext(caller, flags), core_(core), connection_(connection), sequence_(sequence) {}

 protected:
  std::unique_ptr<ReplySink> makeReplySink() override {
    return std::make_unique<RuntimeReplySink>(core_->owner(), connection_, sequence_);
  }

 private:
  RuntimeCore* const core_;
  const uint64_t connection_;
  const uint32_t sequence_;
};

class TransactionJob : public WorkerPool::Job {
 public:
  TransactionJob(RuntimeCore* core, uint64_t connection, Frame request, const CallerIdentity& caller)
      : core_(core), connection_(connection), request_(std::move(request)), caller_(caller) {}
  void run() override {
    core_->requestDequeued(request_.payload.size());
    core_->serveTransaction(connection_, request_, caller_);
  }

 private:
  RuntimeCore* const core_;
  const uint64_t connection_;
  Frame request_;
  const CallerIdentity caller_;
};

class NoticeJob : public WorkerPool::Job {
 public:
  explicit NoticeJob(std::vector<DeathNotice> notices) : notices_(std::move(notices)) {}
  void run() override {
    for (DeathNotice& notice : notices_) notice();
  }

 private:
  std::vector<DeathNotice> notices_;
};

// A reply on its way to its connection.
struct Completion {
  uint64_t connection = 0;
  uint32_t sequence = 0;
  Status status = STATUS_OK;
  Parcel reply;
  std::vector<UniqueFd> descriptors;
};

// Queues the reply on its connection, or writes it there when nothing waits before it. A reply that cannot be
// queued (no memory) tells its caller so rather than leaving it waiting.
void completeReply(ConnectionServer& server, Completion& completion) {
  Status queued = server.completeDeferredReply(completion.connection, completion.sequence, completion.status,
                                               completion.reply, std::move(completion.descriptors));
  if (queued == STATUS_OK || queued == STATUS_NAME_NOT_FOUND) return;
  queued = server.completeDeferredReply(completion.connection, completion.sequence, queued, Parcel());
  if (queued != STATUS_OK && queued != STATUS_NAME_NOT_FOUND) server.closeConnection(completion.connection);
}

}  // namespace

void RuntimeCore::Answer::set(Status result) {
  std::lock_guard guard(lock);
  if (done) return;
  status = result;
  done = true;
  answered.notify_all();
}

ConnectionServer::Limits RuntimeCore::defaultLimits() {
  ConnectionServer::Limits limits;
  limits.replyBacklogBytes = kReplyBacklogBytes;
  // Parcels carry descriptors both ways; a client is not read while four replies' worth wait to be written.
  limits.acceptsDescriptors = true;
  limits.replyBacklogDescriptors = 4 * kMaxFrameDescriptors;
  limits.repliesInAnyOrder = true;
  limits.queuedReplyBytesTotal = 32 * kReplyBacklogBytes;  // 64 MiB: 32 clients' full backlogs
  return limits;
}

Status RuntimeCore::start(const std::string& address, size_t threads, wp<ProcessRuntime> owner,
                          std::unique_ptr<RuntimeCore>* core) {
  std::unique_ptr<RuntimeCore> made(new RuntimeCore(address, threads, std::move(owner)));
  Status status = ConnectionServer::create(defaultLimits(), made.get(), &made->server_);
  if (status != STATUS_OK) return status;
  UniqueFd socket;
  status = connectToServiceManagerSocket(address, transactionDeadline(), &socket);
  if (status == STATUS_OK) status = made->attachManager(std::move(socket));
  // The id is asked for at once, so that references to this process's objects, however they come, are known
  // for its own; the answer is taken on the loop.
  if (status == STATUS_OK) status = made->askToServe();
  if (status == STATUS_OK) status = made->manager_->flush();
  if (status != STATUS_OK) return status;
  made->updateManagerInterest();
  // Each client costs a descriptor; at the usual soft limit a host would refuse clients at about a thousand.
  // A refusal leaves that limit, which only lowers how many clients it serves at once.
  (void)raiseDescriptorLimit();
  made->takeoverTimer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!made->takeoverTimer_.valid()) return statusFromErrno(errno);
  RuntimeCore* const running = made.get();
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  // The turns end only when asked to or when the poller fails; objects are no longer served then, and calls
  // to them fail at their callers' deadlines.
  try {
    made->turnThreads_.emplace_back([running] { running->takeTurns(true); });
    made->turnThreads_.emplace_back([running] { running->takeTurns(false); });
  } catch (const std::system_error&) {
    status = STATUS_NO_MEMORY;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // A runtime without both threads is stopped by its destructor, which ends the one that started.
  if (status != STATUS_OK) return status;
  *core = std::move(made);
  return STATUS_OK;
}

void RuntimeCore::takeTurns(bool leading) {
  turnThreadOf = this;
  while (true) {
    if (!leading && !standBy()) return;
    std::unique_ptr<WorkerPool::Job> call;
    if (!lead(&call)) return;
    leading = runWhileStandbyWatches(std::move(call));
  }
}

bool RuntimeCore::lead(std::unique_ptr<WorkerPool::Job>* job) {
  std::unique_lock guard(serverLock_);
  const ActingOnServer acting(this);
  leadingTurn = this;
  bool served = true;
  while (localCall_ == nullptr) {
    bool stopped = false;
    if (server_->runOnce(Deadline::never(), &stopped, &guard) != STATUS_OK || stopped) {
      served = false;
      break;
    }
  }
  leadingTurn = nullptr;
  *job = std::move(localCall_);
  return served;
}

bool RuntimeCore::runWhileStandbyWatches(std::unique_ptr<WorkerPool::Job> job) {
  const auto limit = std::chrono::milliseconds(kTakeoverMilliseconds);
  bool arm = false;
  {
    std::lock_guard guard(turnLock_);
    const auto now = Deadline::Clock::now();
    leadVacant_ = true;
    vacantSince_ = now;
    // Setting the timer costs more than a short call, and so does waking the thread standing by for nothing:
    // the timer is set for this call only when it is not set or would expire within half the time, so that
    // calls that follow each other keep pushing it back, about twice in its time, and it expires only once
    // they stop or one runs long. An earlier expiry is no harm: the thread standing by sets it again.
    if (!takeoverTimerSet_ || takeoverAt_ - now < limit / 2) {
      arm = true;
      takeoverTimerSet_ = true;
      takeoverAt_ = now + limit;
    }
  }
  if (arm) setTakeoverTimer(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
  job->run();
  job.reset();
  std::lock_guard guard(turnLock_);
  if (turnsStopping_ || !leadVacant_) return false;
  leadVacant_ = false;
  return true;
}

bool RuntimeCore::standBy() {
  {
    std::lock_guard guard(turnLock_);
    if (turnsStopping_) return false;
  }
  standingBy_.store(true, std::memory_order_release);
  const auto limit = std::chrono::milliseconds(kTakeoverMilliseconds);
  while (true) {
    pollfd timer{takeoverTimer_.get(), POLLIN, 0};
    if (poll(&timer, 1, -1) < 0 && errno != EINTR) {
      // No thread stands by from now on: the leading thread hands every call to the pool.
      standingBy_.store(false, std::memory_order_release);
      return false;
    }
    uint64_t expiries = 0;
    const bool expired = read(takeoverTimer_.get(), &expiries, sizeof(expiries)) == sizeof(expiries);
    long long rearm = 0;
    {
      std::lock_guard guard(turnLock_);
      if (turnsStopping_) return false;
      if (!expired) continue;
      takeoverTimerSet_ = false;
      if (leadVacant_) {
        const auto running = Deadline::Clock::now() - vacantSince_;
        if (running >= limit) {
          leadVacant_ = false;
          standingBy_.store(false, std::memory_order_release);
          return true;
        }
        // The call running now began after the timer was set: it gets its whole time.
        rearm = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - running).count();
        takeoverTimerSet_ = true;
        takeoverAt_ = vacantSince_ + limit;
      }
    }
    if (rearm > 0) setTakeoverTimer(rearm);
  }
}

void RuntimeCore::setTakeoverTimer(long long nanoseconds) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  // Fails only for a bad descriptor or value, neither of which this can pass.
  (void)timerfd_settime(takeoverTimer_.get(), 0, &when, nullptr);
}

RuntimeCore::~RuntimeCore() { stop(); }

void RuntimeCore::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  identityChanged_.notify_all();
  if (!turnThreads_.empty()) {
    {
      std::lock_guard guard(turnLock_);
      turnsStopping_ = true;
    }
    // The thread that leads sees the stop in the server; one that stands by, at the timer. A thread that
    // takes the lead from now on finds the stop still unread in the server.
    server_->requestStop();
    setTakeoverTimer(1);
    for (std::thread& thread : turnThreads_) thread.join();
    turnThreads_.clear();
  }
  // Threads waiting for the manager's answers are told now: the loop will not give them.
  for (Registration& registration : registrations_) {
    if (registration.waiter != nullptr) registration.waiter->set(STATUS_DEAD_OBJECT);
  }
  pool_.stop();
}

bool RuntimeCore::isOwnThread() const { return turnThreadOf == this || pool_.isPoolThread(); }

Status RuntimeCore::attachManager(UniqueFd socket) {
  auto channel = std::make_unique<Channel>(std::move(socket), Channel::DescriptorPolicy::kConnectionsOnly);
  const Status status = server_->watch(channel->fd(), EPOLLIN, kManagerToken);
  if (status != STATUS_OK) return status;
  manager_ = std::move(channel);
  managerEvents_ = EPOLLIN;
  return STATUS_OK;
}

Status RuntimeCore::addService(const String16& name, const sp<IQuarn>& service) {
  if (service == nullptr || !isValidServiceName(name)) return STATUS_BAD_VALUE;
  // The answer is taken by the thread acting on the server: this one, which would wait for itself.
  if (actingOnServer == this) return STATUS_INVALID_OPERATION;
  // The object is exported before the manager can broker to it.
  const uint32_t handle = objects_.exportObject(service);
  if (handle == 0) return STATUS_NO_MEMORY;
  auto answer = std::make_shared<Answer>();
  server_->runOnLoop(
      [this, name, handle, service, answer] { beginRegistration(name, handle, service, answer); });
  // The loop answers by the manager's deadline, or gives the manager up then; the wait here is bounded only
  // against a loop that has ended.
  const auto now = Deadline::Clock::now();
  const auto bound = now + 2 * (transactionDeadline().timePoint() - now);
  std::unique_lock guard(answer->lock);
  if (!answer->answered.wait_until(guard, bound, [&] { return answer->done; })) return STATUS_TIMED_OUT;
  return answer->status;
}

void RuntimeCore::beginRegistration(const String16& name, uint32_t handle, const sp<IQuarn>& service,
                                    const std::shared_ptr<Answer>& answer) {
  if (manager_ == nullptr) {
    answer->set(STATUS_DEAD_OBJECT);
    return;
  }
  registrations_.push_back({name, handle, service, State::kWanted, answer});
  Status status = askForName(registrations_.size() - 1);
  if (status == STATUS_OK) status = manager_->flush();
  if (status != STATUS_OK) {
    // What the caller is told failed is not kept: the name is not asked for again.
    loseManager();
    return;
  }
  updateManagerInterest();
}

Status RuntimeCore::askForName(size_t index) {
  Registration& registration = registrations_[index];
  Parcel request;
  Status status = writeRegisterRequest({registration.name, registration.handle}, &request);
  if (status == STATUS_OK) {
    status = manager_->queueFrame(FrameKind::kTransaction, MANAGER_REGISTER_SERVICE, 0, request.data(),
                                  request.dataSize());
  }
  if (status != STATUS_OK) return status;
  registration.state = State::kAsked;
  if (asked_.empty()) answerBy_ = transactionDeadline();
  asked_.emplace_back(manager_->lastTransactionSent(), index);
  return STATUS_OK;
}

Status RuntimeCore::askToServe() {
  Parcel request;
  const Status status = manager_->queueFrame(FrameKind::kTransaction, MANAGER_SERVE_OBJECTS, 0,
                                             request.data(), request.dataSize());
  if (status != STATUS_OK) return status;
  if (asked_.empty()) answerBy_ = transactionDeadline();
  asked_.emplace_back(manager_->lastTransactionSent(), kServeRequest);
  return STATUS_OK;
}

Status RuntimeCore::askForWantedNames() {
  for (size_t index = 0; index < registrations_.size(); ++index) {
    if (registrations_[index].state != State::kWanted) continue;
    const Status status = askForName(index);
    if (status != STATUS_OK) return status;
  }
  return manager_->flush();
}

Status RuntimeCore::handleManagerFrame(Frame& frame) {
  if (frame.kind == FrameKind::kConnect) {
    // A connection the kernel could not hand over for want of a descriptor is the only one lost: its client
    // sees it closed, and everything else goes on.
    if (frame.descriptorLost) return STATUS_OK;
    if (frame.descriptors.size() != 1) return STATUS_BAD_MESSAGE;
    CallerIdentity caller;
    if (frame.payload.empty()) {
      // A connection that no client's manager connection stands behind: the kernel says who made it.
      uid_t uid = 0;
      pid_t pid = 0;
      gid_t gid = 0;
      if (peerCredentials(frame.descriptors.front().get(), &uid, &pid, &gid) == STATUS_OK) {
        caller = {pid, uid, gid};
      }
    } else if (readConnectPayload(frame.payload.data(), frame.payload.size(), &caller) != STATUS_OK) {
      return STATUS_BAD_MESSAGE;
    }
    uint64_t id;
    // A connection that cannot be served is closed with its descriptor, which its client sees at once.
    if (server_->addConnection(std::move(frame.descriptors.front()), &id) == STATUS_OK) callers_[id] = caller;
    return STATUS_OK;
  }
  if (frame.kind != FrameKind::kReply || !frame.descriptors.empty() || frame.descriptorLost ||
      asked_.empty() || frame.sequence != asked_.front().first) {
    return STATUS_BAD_MESSAGE;
  }
  const size_t index = asked_.front().second;
  asked_.pop_front();
  answerBy_ = asked_.empty() ? Deadline::never() : transactionDeadline();
  if (index == kServeRequest) {
    // Without an id this process's objects cannot be named: a manager that refuses is as good as none.
    ServeReply served;
    Parcel reply;
    reply.setData(std::move(frame.payload));
    if (frame.status != STATUS_OK || readServeReply(reply, &served) != STATUS_OK || served.process == 0) {
      return STATUS_BAD_MESSAGE;
    }
    {
      std::lock_guard guard(lock_);
      ownProcess_ = served.process;
      ownProcesses_.push_back(served.process);
    }
    identityChanged_.notify_all();
    return STATUS_OK;
  }
  Registration& registration = registrations_[index];
  if (registration.waiter != nullptr) {
    registration.waiter->set(frame.status);
    registration.waiter.reset();
    if (frame.status != STATUS_OK) {
      // The thread that asked is told; the name is not asked for again.
      registration.state = State::kDropped;
      registration.service.clear();
      return STATUS_OK;
    }
  }
  if (frame.status == STATUS_OK) {
    registration.state = State::kHeld;
    reconnectDelay_ = kFirstReconnectMilliseconds;
  } else if (registration.state != State::kDropped) {
    // Most often another process holds the name: it is asked for again until that process is gone.
    registration.state = State::kWanted;
    if (askAgainAt_.isNever()) askAgainAt_ = Deadline::afterMilliseconds(kLastReconnectMilliseconds);
  }
  return STATUS_OK;
}

void RuntimeCore::serveManager(uint32_t events) {
  Status status = STATUS_OK;
  if ((events & EPOLLOUT) != 0) status = manager_->flush();
  Status received = STATUS_WOULD_BLOCK;
  if (status == STATUS_OK && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
    received = manager_->receiveAvailable(server_->limits().readBudget);
  }
  Frame frame;
  while (status == STATUS_OK && manager_->takeFrame(&frame)) status = handleManagerFrame(frame);
  if (status == STATUS_OK && received != STATUS_OK && received != STATUS_WOULD_BLOCK) status = received;
  if (status == STATUS_OK) status = manager_->flush();
  if (status != STATUS_OK) {
    loseManager();
    return;
  }
  updateManagerInterest();
}

void RuntimeCore::updateManagerInterest() {
  const uint32_t events = EPOLLIN | (manager_->queuedBytes() > 0 ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  if (events == managerEvents_) return;
  // Fails only for want of kernel memory: the old interest stays, and the next update tries again.
  if (server_->rewatch(manager_->fd(), events, kManagerToken) == STATUS_OK) managerEvents_ = events;
}

void RuntimeCore::loseManager() {
  if (manager_ != nullptr) server_->unwatch(manager_->fd());
  manager_.reset();
  asked_.clear();
  for (Registration& registration : registrations_) {
    if (registration.waiter != nullptr) {
      // The thread that asked is told the manager is gone, and the name is not kept.
      registration.waiter->set(STATUS_DEAD_OBJECT);
      registration.waiter.reset();
      registration.state = State::kDropped;
      registration.service.clear();
    }
    // Every name is wanted again, from the next manager that answers.
    if (registration.state != State::kDropped) registration.state = State::kWanted;
  }
  {
    // The id was this manager's: the next one gives another.
    std::lock_guard guard(lock_);
    ownProcess_ = 0;
  }
  answerBy_ = Deadline::never();
  askAgainAt_ = Deadline::never();
  scheduleReconnect();
}

void RuntimeCore::scheduleReconnect() {
  reconnectAt_ = Deadline::afterMilliseconds(reconnectDelay_);
  reconnectDelay_ = std::min(reconnectDelay_ * 2, kLastReconnectMilliseconds);
}

void RuntimeCore::reconnect() {
  reconnectAt_ = Deadline::never();
  UniqueFd socket;
  // A manager whose listen queue is full is tried again later rather than waited for: the loop serves
  // clients meanwhile.
  Status status = connectToServiceManagerSocket(address_, Deadline::afterMilliseconds(0), &socket);
  if (status == STATUS_OK) status = attachManager(std::move(socket));
  if (status != STATUS_OK) {
    scheduleReconnect();
    return;
  }
  if (askToServe() != STATUS_OK || askForWantedNames() != STATUS_OK) {
    loseManager();
    return;
  }
  updateManagerInterest();
}

void RuntimeCore::ownEvents(uint64_t token, uint32_t events) {
  if (token == kManagerToken && manager_ != nullptr) serveManager(events);
  if (isDeathToken(token)) deathWatchFired(token);
}

Deadline RuntimeCore::nextTimer() const {
  if (manager_ == nullptr) return reconnectAt_;
  return Deadline::earlier(answerBy_, askAgainAt_);
}

void RuntimeCore::timerExpired() {
  if (manager_ == nullptr) {
    if (reconnectAt_.expired()) reconnect();
    return;
  }
  if (answerBy_.expired()) {
    // A manager that takes requests and never answers them is as good as none.
    loseManager();
    return;
  }
  if (askAgainAt_.expired()) {
    askAgainAt_ = Deadline::never();
    if (askForWantedNames() != STATUS_OK) {
      loseManager();
      return;
    }
    updateManagerInterest();
  }
}

void RuntimeCore::connectionClosed(uint64_t id) { callers_.erase(id); }

Status RuntimeCore::handleRequest(uint64_t id, Frame& request, Parcel* reply, std::vector<UniqueFd>*) {
  if (request.code == DESCRIPTOR_QUERY_CODE && (request.flags & kFrameFlagOneWay) == 0) {
    // A LocalService answers the query from what it holds, without running code of the program's: the loop
    // answers it at once, which spares the query two hand-overs between threads.
    const sp<IQuarn> target = objects_.find(request.target);
    if (const auto* local = dynamic_cast<const LocalService*>(target.get())) {
      return reply->writeString16(local->descriptor());
    }
  }
  const size_t bytes = request.payload.size();
  if (queuedRequestBytes_.load(std::memory_order_relaxed) + bytes > kQueuedRequestBytes) {
    return STATUS_TOO_MANY_REQUESTS;
  }
  queuedRequestBytes_.fetch_add(bytes, std::memory_order_relaxed);
  const auto caller = callers_.find(id);
  const bool oneWay = (request.flags & kFrameFlagOneWay) != 0;
  const uint32_t target = request.target;
  auto job = std::make_unique<TransactionJob>(this, id, std::move(request),
                                              caller != callers_.end() ? caller->second : CallerIdentity());
  if (oneWay) {
    // One-way transactions to one object run in the order they were sent.
    pool_.submitOrdered(target, std::move(job));
    return STATUS_OK;
  }
  (void)server_->deferReply(id);
  // The leading thread runs the first call of its turn itself when another thread stands by to take the lead
  // if the call runs long: a call to an idle process then wakes one thread, as a call to one thread would.
  // Not while the pool has work: one-way transactions to its object, sent before it, may have yet to run, and
  // clients that keep the pool busy would send more while nobody reads until the takeover.
  if (leadingTurn == this && localCall_ == nullptr && standingBy_.load(std::memory_order_acquire) &&
      pool_.isIdle()) {
    localCall_ = std::move(job);
    return STATUS_OK;
  }
  // A call sees the one-way transactions sent to its object before it.
  pool_.submitAfterOrdered(target, std::move(job));
  return STATUS_OK;
}

void RuntimeCore::serveTransaction(uint64_t connection, Frame& request, const CallerIdentity& caller) {
  const bool oneWay = (request.flags & kFrameFlagOneWay) != 0;
  RuntimeContext context(this, connection, request.sequence, caller, request.flags);
  Parcel reply;
  Status status;
  // A handle never given out, or that of an object its process no longer keeps, names no object.
  const sp<IQuarn> target = objects_.find(request.target);
  if (target == nullptr) {
    status = STATUS_DEAD_OBJECT;
  } else {
    Parcel parcel;
    parcel.setData(std::move(request.payload));
    parcel.adoptDescriptors(std::move(request.descriptors));
    parcel.setObjectResolver(processObjectResolver());
    status = dispatch(*target, context, request.code, parcel, &reply);
  }
  if (oneWay || context.replyDeferred()) return;
  sendReply(connection, request.sequence, status, std::move(reply));
}

void RuntimeCore::sendReply(uint64_t connection, uint32_t sequence, Status status, Parcel reply) {
  Completion completion;
  completion.connection = connection;
  completion.sequence = sequence;
  completion.descriptors = reply.takeDescriptors();
  if (!reply.objects().empty()) {
    std::vector<uint8_t> flattened;
    const Status flattenedStatus = flattenObjects(reply, &flattened);
    if (flattenedStatus == STATUS_OK) {
      reply.setData(std::move(flattened));
    } else {
      status = flattenedStatus;
      reply.clear();
      completion.descriptors.clear();
    }
  }
  if (reply.dataSize() > kMaxParcelSize || completion.descriptors.size() > kMaxFrameDescriptors) {
    status = STATUS_MESSAGE_TOO_LARGE;
    reply.clear();
    completion.descriptors.clear();
  }
  completion.status = status;
  completion.reply = std::move(reply);
  if (actingOnServer == this) {
    // Already under serverLock_ (a reply sent from within the server's own callbacks): after them.
    server_->runOnLoop(
        [this, completion = std::move(completion)]() mutable { completeReply(*server_, completion); });
    return;
  }
  // Written by this thread: a non-blocking send of the reply nearly always goes whole, and what would block
  // stays queued for the thread that waits for events.
  std::lock_guard guard(serverLock_);
  const ActingOnServer acting(this);
  completeReply(*server_, completion);
  server_->settleAfterAction();
}

uint64_t RuntimeCore::ownProcess() const {
  std::lock_guard guard(lock_);
  return ownProcess_;
}

bool RuntimeCore::isOwnProcess(uint64_t process) const {
  std::lock_guard guard(lock_);
  return std::find(ownProcesses_.begin(), ownProcesses_.end(), process) != ownProcesses_.end();
}

Status RuntimeCore::awaitOwnProcess(uint64_t* process) {
  std::unique_lock guard(lock_);
  if (ownProcess_ == 0) {
    // The loop sets it; waiting for it there would wait forever.
    if (actingOnServer == this) return STATUS_WOULD_BLOCK;
    const Deadline deadline = transactionDeadline();
    if (!identityChanged_.wait_until(guard, deadline.timePoint(),
                                     [this] { return ownProcess_ != 0 || stopping_; }) ||
        ownProcess_ == 0) {
      return STATUS_DEAD_OBJECT;
    }
  }
  *process = ownProcess_;
  return STATUS_OK;
}

Status RuntimeCore::flattenObjects(const Parcel& parcel, std::vector<uint8_t>* bytes) {
  bytes->assign(parcel.data(), parcel.data() + parcel.dataSize());
  uint64_t ownProcess = 0;
  for (const ObjectEntry& entry : parcel.objects()) {
    ObjectReference reference;
    if (const auto* remote = dynamic_cast<const RemoteQuarn*>(entry.object.get())) {
      reference = remote->reference();
      if (reference.process == 0) return STATUS_INVALID_OPERATION;
    } else {
      if (ownProcess == 0) {
        const Status status = awaitOwnProcess(&ownProcess);
        if (status != STATUS_OK) return status;
      }
      reference = {ownProcess, objects_.exportObject(entry.object)};
      if (reference.handle == 0) return STATUS_NO_MEMORY;
    }
    Parcel::encodeObjectReference(reference, bytes->data() + entry.offset);
  }
  return STATUS_OK;
}

sp<ServiceManagerClient> RuntimeCore::managerClient() {
  {
    std::lock_guard guard(clientLock_);
    if (client_ != nullptr) return client_;
  }
  // Connecting waits for the manager: not under the lock. Two threads may both connect; one client is kept.
  sp<ServiceManagerClient> made = ServiceManagerClient::connect(address_);
  std::lock_guard guard(clientLock_);
  if (client_ == nullptr) client_ = made;
  return client_;
}

void RuntimeCore::dropManagerClient(const sp<ServiceManagerClient>& client) {
  std::lock_guard guard(clientLock_);
  if (client_ == client) client_.clear();
}

Status RuntimeCore::resolve(const ObjectReference& reference, sp<IQuarn>* object) {
  if (reference.process == 0) return STATUS_BAD_VALUE;
  if (isOwnProcess(reference.process)) {
    sp<IQuarn> local = objects_.find(reference.handle);
    *object =
        local != nullptr ? local : sp<IQuarn>(new RemoteQuarn(nullptr, reference.handle, reference.process));
    return STATUS_OK;
  }
  sp<ProcessConnection> connection;
  // A client whose connection to the manager is lost is dropped, and a new one asks at once: the manager may
  // have been restarted, and the process registered again there.
  for (int attempt = 0; attempt < 2 && connection == nullptr; ++attempt) {
    const sp<ServiceManagerClient> client = managerClient();
    if (client == nullptr || client->reachProcess(reference.process, &connection) == STATUS_OK ||
        client->isConnected()) {
      break;
    }
    dropManagerClient(client);
  }
  // An object whose process cannot be reached is still an object: it can be passed on, and calls to it fail
  // at once with STATUS_DEAD_OBJECT.
  *object = sp<IQuarn>(new RemoteQuarn(connection, reference.handle, reference.process));
  return STATUS_OK;
}

Status RuntimeCore::notifyOnDeath(const sp<ProcessConnection>& connection, DeathNotice notice,
                                  uint64_t* link) {
  if (connection == nullptr) return STATUS_DEAD_OBJECT;
  if (!notice) return STATUS_BAD_VALUE;
  {
    std::lock_guard guard(lock_);
    const auto watched = watchOf_.find(connection.get());
    if (watched != watchOf_.end()) {
      *link = nextLink_++;
      watches_.at(watched->second).links.push_back(*link);
      links_.emplace(*link, Link{watched->second, std::move(notice)});
      return STATUS_OK;
    }
    if (watches_.size() >= kMaxWatchedProcesses) return STATUS_NO_MEMORY;
  }
  // The socket is copied outside the lock: the connection may be in a call, and nothing is waited for under
  // the runtime's lock.
  UniqueFd socket;
  Status status = connection->duplicateSocket(&socket);
  if (status != STATUS_OK) return status;
  if (peerHasHungUp(socket.get())) return STATUS_DEAD_OBJECT;
  uint64_t token = 0;
  int fd = -1;
  {
    std::lock_guard guard(lock_);
    const auto watched = watchOf_.find(connection.get());
    if (watched != watchOf_.end()) {
      // Another thread watched it meanwhile: its watch serves this notice too, and this copy closes.
      token = watched->second;
    } else {
      if (watches_.size() >= kMaxWatchedProcesses) return STATUS_NO_MEMORY;
      do {
        token = kFirstDeathToken + nextToken_++ % kMaxWatchedProcesses;
      } while (watches_.contains(token));
      fd = socket.get();
      watches_.emplace(token, Watch{connection, std::move(socket), {}});
      watchOf_.emplace(connection.get(), token);
    }
    *link = nextLink_++;
    watches_.at(token).links.push_back(*link);
    links_.emplace(*link, Link{token, std::move(notice)});
  }
  if (fd >= 0) {
    // The loop starts watching before any later withdrawal stops it: its tasks run in order, and the copy
    // stays open until the one that stops watching has run.
    server_->runOnLoop([this, fd, token] { (void)server_->watch(fd, EPOLLRDHUP, token); });
  }
  return STATUS_OK;
}

Status RuntimeCore::cancelDeathNotice(uint64_t link) {
  std::shared_ptr<UniqueFd> closing;
  {
    std::lock_guard guard(lock_);
    const auto found = links_.find(link);
    if (found == links_.end()) return STATUS_NAME_NOT_FOUND;
    const uint64_t token = found->second.token;
    links_.erase(found);
    Watch& watch = watches_.at(token);
    std::erase(watch.links, link);
    if (!watch.links.empty()) return STATUS_OK;
    closing = std::make_shared<UniqueFd>(std::move(watch.socket));
    watchOf_.erase(watch.connection.get());
    watches_.erase(token);
  }
  // Out of the poll set before the copy closes: the set keys on the open socket, which the connection's own
  // descriptor keeps open.
  server_->runOnLoop([this, closing] {
    server_->unwatch(closing->get());
    closing->reset();
  });
  return STATUS_OK;
}

void RuntimeCore::deathWatchFired(uint64_t token) {
  std::vector<DeathNotice> notices;
  UniqueFd socket;
  {
    std::lock_guard guard(lock_);
    const auto found = watches_.find(token);
    // The token may have been withdrawn, even given to another connection, since the loop collected the
    // event: only a connection that has hung up now counts.
    if (found == watches_.end() || !peerHasHungUp(found->second.socket.get())) return;
    for (uint64_t link : found->second.links) {
      notices.push_back(std::move(links_.at(link).notice));
      links_.erase(link);
    }
    socket = std::move(found->second.socket);
    watchOf_.erase(found->second.connection.get());
    watches_.erase(found);
  }
  server_->unwatch(socket.get());
  // On a serving thread: a notice may call other processes, pass objects, link again or withdraw notices.
  pool_.submit(std::make_unique<NoticeJob>(std::move(notices)));
}

}  // namespace tessil
