#include "tessil/ipc/host_core.h"

#include <algorithm>
#include <new>

#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/object_runtime.h"
#include "tessil/ipc/transaction_deadline.h"
#include "tessil/parcel/parcel.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/trust.h"

namespace tessil {

namespace {

constexpr uint64_t kManagerToken = ConnectionServer::kFirstOwnerToken;
// What asked_ records for the request to serve objects, in the place of a registration's index.
constexpr size_t kServeRequest = SIZE_MAX;

// Runs the service's handler. Nothing thrown there may cross to the peer or unwind the event loop.
Status dispatch(IQuarn& service, uint32_t code, uint32_t flags, Parcel& request, Parcel* reply) {
  Status status;
  try {
    status = service.sendTransaction(code, request, reply, flags);
  } catch (const std::bad_alloc&) {
    status = STATUS_NO_MEMORY;
  } catch (...) {
    status = STATUS_INVALID_OPERATION;
  }
  if (status == STATUS_NO_MEMORY || status == STATUS_INVALID_OPERATION) reply->clear();
  if (reply->dataSize() > kMaxParcelSize) {
    reply->clear();
    status = STATUS_MESSAGE_TOO_LARGE;
  }
  return status;
}

}  // namespace

ConnectionServer::Limits HostCore::defaultLimits() {
  ConnectionServer::Limits limits;
  limits.replyBacklogBytes = kReplyBacklogBytes;
  // Parcels carry descriptors both ways; a client is not read while four replies' worth wait to be written.
  limits.acceptsDescriptors = true;
  limits.replyBacklogDescriptors = 4 * kMaxFrameDescriptors;
  limits.queuedReplyBytesTotal = 32 * kReplyBacklogBytes;  // 64 MiB: 32 clients' full backlogs
  return limits;
}

Status HostCore::connect(const std::string& address, const ConnectionServer::Limits& limits,
                         std::unique_ptr<HostCore>* host) {
  ObjectRuntime::instance().useManagerAddress(address);
  std::unique_ptr<HostCore> made(new HostCore());
  made->address_ = address;
  Status status = ConnectionServer::create(limits, made.get(), &made->server_);
  if (status != STATUS_OK) return status;
  UniqueFd socket;
  status = connectToServiceManagerSocket(address, transactionDeadline(), &socket);
  if (status == STATUS_OK) status = made->attachManager(std::move(socket));
  if (status != STATUS_OK) return status;
  // Each client costs a descriptor; at the usual soft limit a host would refuse clients at about a thousand.
  // A refusal leaves that limit, which only lowers how many clients it serves at once.
  (void)raiseDescriptorLimit();
  *host = std::move(made);
  return STATUS_OK;
}

Status HostCore::serveObjects(const std::string& address, std::unique_ptr<HostCore>* host,
                              uint64_t* process) {
  std::unique_ptr<HostCore> made;
  Status status = connect(address, defaultLimits(), &made);
  if (status != STATUS_OK) return status;
  made->servesObjects_ = true;
  HostCore& core = *made;
  status = core.askToServe();
  if (status == STATUS_OK) status = core.awaitManager([&core] { return core.ownProcess_ != 0; });
  if (status != STATUS_OK) return status;
  made->updateManagerInterest();
  *process = made->ownProcess_;
  *host = std::move(made);
  return STATUS_OK;
}

HostCore::~HostCore() = default;

Status HostCore::attachManager(UniqueFd socket) {
  auto channel = std::make_unique<Channel>(std::move(socket), Channel::DescriptorPolicy::kConnectionsOnly);
  const Status status = server_->watch(channel->fd(), EPOLLIN, kManagerToken);
  if (status != STATUS_OK) return status;
  manager_ = std::move(channel);
  managerEvents_ = EPOLLIN;
  return STATUS_OK;
}

Status HostCore::addService(const String16& name, const sp<IQuarn>& service) {
  if (service == nullptr || !isValidServiceName(name)) return STATUS_BAD_VALUE;
  if (manager_ == nullptr) return STATUS_DEAD_OBJECT;
  // The object is exported before the manager can broker to it; services_ keeps it alive.
  const uint32_t handle = ObjectRuntime::instance().exportObject(service);
  if (handle == 0) return STATUS_NO_MEMORY;
  services_.push_back(service);
  registrations_.push_back({name, handle, State::kWanted, STATUS_OK});
  const size_t index = registrations_.size() - 1;
  Status status = askForName(index);
  if (status == STATUS_OK) {
    status = awaitManager([this, index] { return registrations_[index].state != State::kAsked; });
  }
  if (status == STATUS_OK) status = registrations_[index].answer;
  if (status != STATUS_OK) {
    // What the caller is told failed is not kept: the name is not asked for again.
    if (registrations_[index].state == State::kAsked) loseManager();
    registrations_.pop_back();
    services_.pop_back();
  }
  if (manager_ != nullptr) updateManagerInterest();
  return status;
}

Status HostCore::awaitManager(const std::function<bool()>& answered) {
  const Deadline deadline = transactionDeadline();
  Status status = manager_->sendAll(deadline);
  while (status == STATUS_OK && !answered()) {
    Frame frame;
    status = manager_->receiveFrame(&frame, deadline);
    if (status == STATUS_OK) status = handleManagerFrame(frame);
  }
  return status;
}

Status HostCore::askForName(size_t index) {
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

Status HostCore::askToServe() {
  Parcel request;
  const Status status = manager_->queueFrame(FrameKind::kTransaction, MANAGER_SERVE_OBJECTS, 0,
                                             request.data(), request.dataSize());
  if (status != STATUS_OK) return status;
  if (asked_.empty()) answerBy_ = transactionDeadline();
  asked_.emplace_back(manager_->lastTransactionSent(), kServeRequest);
  return STATUS_OK;
}

Status HostCore::askForWantedNames() {
  for (size_t index = 0; index < registrations_.size(); ++index) {
    if (registrations_[index].state != State::kWanted) continue;
    const Status status = askForName(index);
    if (status != STATUS_OK) return status;
  }
  return manager_->flush();
}

Status HostCore::handleManagerFrame(Frame& frame) {
  if (frame.kind == FrameKind::kConnect) {
    if (!frame.payload.empty()) return STATUS_BAD_MESSAGE;
    // A connection the kernel could not hand over for want of a descriptor is the only one lost: its client
    // sees it closed, and everything else goes on.
    if (frame.descriptorLost) return STATUS_OK;
    if (frame.descriptors.size() != 1) return STATUS_BAD_MESSAGE;
    uint64_t id;
    // A connection that cannot be served is closed with its descriptor, which its client sees at once.
    (void)server_->addConnection(std::move(frame.descriptors.front()), &id);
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
    ownProcess_ = served.process;
    ObjectRuntime::instance().setOwnProcess(served.process);
    return STATUS_OK;
  }
  Registration& registration = registrations_[index];
  registration.answer = frame.status;
  if (registration.answer == STATUS_OK) {
    registration.state = State::kHeld;
    reconnectDelay_ = kFirstReconnectMilliseconds;
  } else {
    // Most often another process holds the name: it is asked for again until that process is gone.
    registration.state = State::kWanted;
    if (askAgainAt_.isNever()) askAgainAt_ = Deadline::afterMilliseconds(kLastReconnectMilliseconds);
  }
  return STATUS_OK;
}

void HostCore::serveManager(uint32_t events) {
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

void HostCore::updateManagerInterest() {
  const uint32_t events = EPOLLIN | (manager_->queuedBytes() > 0 ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  if (events == managerEvents_) return;
  // Fails only for want of kernel memory: the old interest stays, and the next update tries again.
  if (server_->rewatch(manager_->fd(), events, kManagerToken) == STATUS_OK) managerEvents_ = events;
}

void HostCore::loseManager() {
  server_->unwatch(manager_->fd());
  manager_.reset();
  asked_.clear();
  // Every name is wanted again, from the next manager that answers.
  for (Registration& registration : registrations_) registration.state = State::kWanted;
  answerBy_ = Deadline::never();
  askAgainAt_ = Deadline::never();
  scheduleReconnect();
}

void HostCore::scheduleReconnect() {
  reconnectAt_ = Deadline::afterMilliseconds(reconnectDelay_);
  reconnectDelay_ = std::min(reconnectDelay_ * 2, kLastReconnectMilliseconds);
}

void HostCore::reconnect() {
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
  if ((servesObjects_ && askToServe() != STATUS_OK) || askForWantedNames() != STATUS_OK) {
    loseManager();
    return;
  }
  updateManagerInterest();
}

void HostCore::ownEvents(uint64_t token, uint32_t events) {
  if (token == kManagerToken && manager_ != nullptr) serveManager(events);
  if (servesObjects_ && ObjectRuntime::isDeathToken(token)) ObjectRuntime::instance().deathWatchFired(token);
}

Deadline HostCore::nextTimer() const {
  if (manager_ == nullptr) return reconnectAt_;
  return Deadline::earlier(answerBy_, askAgainAt_);
}

void HostCore::timerExpired() {
  if (manager_ == nullptr) {
    if (reconnectAt_.expired()) reconnect();
    return;
  }
  if (answerBy_.expired()) {
    // A manager that takes registrations and never answers them is as good as none.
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

Status HostCore::run() {
  // What came with the replies to addService has been decoded already and would wait for more input.
  if (manager_ != nullptr) serveManager(0);
  return server_->run();
}

Status HostCore::handleRequest(uint64_t, Frame& request, Parcel* reply,
                               std::vector<UniqueFd>* replyDescriptors) {
  ObjectRuntime& runtime = ObjectRuntime::instance();
  // A handle never given out, or that of an object its process no longer keeps, names no object.
  const sp<IQuarn> target = runtime.exportedObject(request.target);
  if (target == nullptr) return STATUS_DEAD_OBJECT;
  Parcel parcel;
  parcel.setData(std::move(request.payload));
  parcel.adoptDescriptors(std::move(request.descriptors));
  parcel.setObjectResolver(sp<ObjectResolver>(&runtime));
  Status status = dispatch(*target, request.code, request.flags, parcel, reply);
  *replyDescriptors = reply->takeDescriptors();
  if (!reply->objects().empty()) {
    std::vector<uint8_t> flattened;
    const Status flattenedStatus = runtime.flattenObjects(*reply, &flattened);
    if (flattenedStatus != STATUS_OK) {
      reply->clear();
      replyDescriptors->clear();
      return flattenedStatus;
    }
    reply->setData(std::move(flattened));
  }
  return status;
}

}  // namespace tessil
