#include "tessil/servicemanager/service_manager.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "tessil/base/system_call.h"
#include "tessil/transport/socket.h"

namespace tessil {

namespace {

constexpr uint64_t kListenerToken = ConnectionServer::kFirstOwnerToken;

}  // namespace

Status ServiceManager::open(const std::string& address, std::unique_ptr<ServiceManager>* manager) {
  return open(address, Limits(), manager);
}

Status ServiceManager::open(const std::string& address, const Limits& limits,
                            std::unique_ptr<ServiceManager>* manager) {
  std::unique_ptr<ServiceManager> made(new ServiceManager(limits));
  uint64_t mask = 0;
  if (retryOnInterrupt([&] { return ::getrandom(&mask, sizeof mask, 0); }) != sizeof mask) {
    return statusFromErrno(errno);
  }
  made->processMask_ = mask | uint64_t{1} << 63;
  ConnectionServer::Limits serving;
  serving.replyBacklogBytes = kReplyBacklogBytes;
  serving.replyBacklogDescriptors = kReplyBacklogDescriptors;
  serving.outstandingRequests = limits.outstandingRequests;
  serving.partialFrameMilliseconds = limits.partialFrameMilliseconds;
  Status status = UnixListener::open(address, &made->listener_);
  if (status == STATUS_OK) status = ConnectionServer::create(serving, made.get(), &made->server_);
  if (status == STATUS_OK) status = made->server_->watch(made->listener_->fd(), EPOLLIN, kListenerToken);
  if (status != STATUS_OK) return status;
  made->listening_ = true;
  // Each connection costs a descriptor; without a higher limit the daemon's own caps could not be reached.
  // A refusal leaves the usual limit, which only lowers how many connections it serves at once.
  (void)raiseDescriptorLimit();
  // The budget comes from the limit the daemon has, not the one it asked for: under a hard limit of 1,024,
  // waiting connections sized from constants alone would take every descriptor and leave none for a newcomer.
  rlimit descriptors{};
  size_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
    limit = static_cast<size_t>(std::min<rlim_t>(descriptors.rlim_cur, rlim_t{1} << 30));
  }
  made->budget_ = descriptorBudget(limit, limits.connections);
  *manager = std::move(made);
  return STATUS_OK;
}

ServiceManager::~ServiceManager() = default;

ServiceManager::DescriptorBudget ServiceManager::descriptorBudget(size_t limit, size_t connections) {
  DescriptorBudget budget;
  budget.limit = limit;
  budget.reserve = std::min(std::max(kMinimumReserve, limit / 16), limit / 2);
  budget.waitingConnections = (limit - budget.reserve) / 4;
  budget.connections = std::min(connections, limit - budget.reserve - budget.waitingConnections);
  return budget;
}

void ServiceManager::ownEvents(uint64_t token, uint32_t) {
  if (token == kListenerToken) acceptConnections();
}

void ServiceManager::acceptConnections() {
  while (server_->connectionCount() < budget_.connections) {
    UniqueFd socket;
    const Status status = listener_->accept(&socket);
    if (status == STATUS_WOULD_BLOCK) return;
    if (status != STATUS_OK) break;  // out of descriptors or memory: wait for a connection to close
    // Who the peer is comes from the kernel at accept; only this daemon's user and the superuser get in.
    uid_t uid;
    pid_t pid;
    gid_t gid;
    if (peerCredentials(socket.get(), &uid, &pid, &gid) != STATUS_OK || (uid != ::getuid() && uid != 0)) {
      continue;
    }
    // At a user's cap the newcomer is turned away; what that user holds already stays.
    if (connectionsOfUser_[uid] >= limits_.connectionsPerUser) continue;
    uint64_t id;
    // A connection that cannot be served is closed with its socket; its peer sees that at once.
    (void)addConnection(std::move(socket), {pid, uid, gid}, &id);
  }
  // Until a connection closes, new ones wait in the listen queue instead of waking this loop in vain.
  if (listening_) {
    server_->unwatch(listener_->fd());
    listening_ = false;
  }
}

Status ServiceManager::addConnection(UniqueFd socket, const CallerIdentity& caller, uint64_t* id) {
  const Status status = server_->addConnection(std::move(socket), id);
  if (status != STATUS_OK) return status;
  callerOf_[*id] = caller;
  ++connectionsOfUser_[caller.uid];
  return STATUS_OK;
}

Status ServiceManager::adopt(UniqueFd socket, uid_t uid, uint64_t* id) {
  uid_t socketUid = 0;
  pid_t pid = 0;
  gid_t gid = 0;
  const Status status = peerCredentials(socket.get(), &socketUid, &pid, &gid);
  if (status != STATUS_OK) return status;
  return addConnection(std::move(socket), {pid, uid, gid}, id);
}

void ServiceManager::connectionClosed(uint64_t id) {
  registry_.removeConnection(id);
  holdingDescriptors_.erase(id);
  const auto wait = waitOf_.find(id);
  if (wait != waitOf_.end()) {
    waiters_.erase(wait->second);
    waitOf_.erase(wait);
  }
  auto caller = callerOf_.find(id);
  if (caller != callerOf_.end()) {
    auto ofUser = connectionsOfUser_.find(caller->second.uid);
    if (ofUser != connectionsOfUser_.end() && --ofUser->second == 0) connectionsOfUser_.erase(ofUser);
    callerOf_.erase(caller);
  }
  if (!listening_ && server_->watch(listener_->fd(), EPOLLIN, kListenerToken) == STATUS_OK) listening_ = true;
}

Status ServiceManager::handleRequest(uint64_t id, Frame& frame, Parcel* reply,
                                     std::vector<UniqueFd>* replyDescriptors) {
  Parcel request;
  request.setData(std::move(frame.payload));
  switch (frame.code) {
    case MANAGER_REGISTER_SERVICE:
      return registerService(id, request);
    case MANAGER_FIND_SERVICE:
      // A lookup that wants no answer could not be handed its connection: brokering one would leave the
      // process a connection nobody holds, and the client on record as holding it.
      if ((frame.flags & kFrameFlagOneWay) != 0) return STATUS_OK;
      return findService(id, request, reply, replyDescriptors);
    case MANAGER_LIST_SERVICES:
      return listServices(request, reply);
    case MANAGER_PING:
      return readPingRequest(request);
    case MANAGER_SERVE_OBJECTS:
      return serveObjects(id, reply);
    case MANAGER_REACH_PROCESS:
      // As for a lookup: a connection brokered for nobody must not be made.
      if ((frame.flags & kFrameFlagOneWay) != 0) return STATUS_OK;
      return reachProcess(id, request, replyDescriptors);
    case MANAGER_WAIT_FOR_SERVICE:
      // A wait that wants no answer would hold the connection back for nothing.
      if ((frame.flags & kFrameFlagOneWay) != 0) return STATUS_OK;
      return waitForService(id, request);
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

bool ServiceManager::ownerIsAlive(uint64_t owner) {
  Channel* channel = server_->channel(owner);
  if (channel == nullptr) return false;
  if (!peerHasHungUp(channel->fd())) return true;
  server_->closeConnection(owner);
  return false;
}

Status ServiceManager::registerService(uint64_t id, const Parcel& parcel) {
  RegisterRequest request;
  Status status = readRegisterRequest(parcel, &request);
  if (status != STATUS_OK) return status;
  status = registry_.registerName(id, callerOf_.at(id).uid, request.name, request.handle,
                                  [this](uint64_t owner) { return ownerIsAlive(owner); });
  if (status == STATUS_OK) releaseWaiters(request.name);
  return status;
}

Status ServiceManager::serveObjects(uint64_t id, Parcel* reply) {
  registry_.markServing(id, callerOf_.at(id).uid);
  return writeServeReply({processOf(id)}, reply);
}

Status ServiceManager::reachProcess(uint64_t id, const Parcel& parcel,
                                    std::vector<UniqueFd>* replyDescriptors) {
  ReachRequest request;
  Status status = readReachRequest(parcel, &request);
  if (status != STATUS_OK) return status;
  const uint64_t target = connectionOf(request.process);
  bool needsConnection = false;
  status = registry_.reach(id, target, (request.flags & kFindWantsNewConnection) != 0, &needsConnection);
  if (status != STATUS_OK) return status;
  // As for a lookup, a process found gone at the kernel is gone now rather than after the loop comes around.
  if (!ownerIsAlive(target)) return STATUS_DEAD_OBJECT;
  if (!needsConnection) return STATUS_OK;
  status = brokerConnection(id, target, replyDescriptors);
  if (status == STATUS_NAME_NOT_FOUND) return STATUS_DEAD_OBJECT;
  if (status != STATUS_OK) return status;
  registry_.markReached(id, target);
  return STATUS_OK;
}

Status ServiceManager::waitForService(uint64_t id, const Parcel& parcel) {
  WaitRequest request;
  const Status status = readWaitRequest(parcel, &request);
  if (status != STATUS_OK) return status;
  Registry::Found found;
  // A holder that is gone at the kernel is removed here, so that the client is not sent to find a name that
  // is no longer there.
  if (registry_.find(id, request.name, false, &found) == STATUS_OK && ownerIsAlive(found.owner)) {
    return STATUS_OK;
  }
  server_->deferReply(id);
  waitOf_.emplace(id, waiters_.emplace(std::move(request.name), id));
  return STATUS_OK;
}

void ServiceManager::releaseWaiters(const String16& name) {
  const auto [from, to] = waiters_.equal_range(name);
  for (auto waiter = from; waiter != to;) {
    const uint64_t id = waiter->second;
    waitOf_.erase(id);
    waiter = waiters_.erase(waiter);
    // Only a connection gone meanwhile defers nothing, and its entry has just been dropped with the rest.
    (void)server_->completeDeferredReply(id, STATUS_OK, Parcel());
  }
}

Status ServiceManager::findService(uint64_t id, const Parcel& parcel, Parcel* reply,
                                   std::vector<UniqueFd>* replyDescriptors) {
  FindRequest request;
  Status status = readFindRequest(parcel, &request);
  if (status != STATUS_OK) return status;
  Registry::Found found;
  status = registry_.find(id, request.name, (request.flags & kFindWantsNewConnection) != 0, &found);
  if (status != STATUS_OK) return status;
  // A gone owner is found out at the kernel before anything is said about its name. When a connection is
  // brokered, the reply goes out before the connect frame: waking the owner's process is the dearest step of
  // a lookup on this kind of machine, and the client can be on its way meanwhile. An owner that dies after
  // this check leaves the client a connection that reads as a dead object, as if it had died just after.
  if (!ownerIsAlive(found.owner)) return STATUS_NAME_NOT_FOUND;
  if (found.needsConnection) {
    status = brokerConnection(id, found.owner, replyDescriptors);
    if (status != STATUS_OK) return status;
    registry_.markReached(id, found.owner);
  }
  return writeFindReply({processOf(found.owner), found.handle}, reply);
}

Status ServiceManager::brokerConnection(uint64_t client, uint64_t ownerId,
                                        std::vector<UniqueFd>* replyDescriptors) {
  Channel* owner = server_->channel(ownerId);
  // A process that is behind on taking its connections is refused new ones rather than dropped: a burst of
  // lookups must not cost another process its names. Its queue is tried first, so that a process that has
  // gone is still found gone at once.
  if (!hasRoomToBroker(owner->queuedDescriptors())) {
    if (owner->queuedDescriptors() > 0 && owner->flush() != STATUS_OK) {
      server_->closeConnection(ownerId);
      return STATUS_NAME_NOT_FOUND;
    }
    if (!hasRoomToBroker(owner->queuedDescriptors())) return STATUS_BUSY;
  }
  UniqueFd clientEnd, serviceEnd;
  const Status status = makeSocketPair(&clientEnd, &serviceEnd);
  if (status != STATUS_OK) return status;
  std::vector<UniqueFd> connection;
  connection.push_back(std::move(serviceEnd));
  std::vector<uint8_t> caller;
  writeConnectPayload(callerOf_.at(client), &caller);
  if (owner->queueFrame(FrameKind::kConnect, 0, 0, caller.data(), caller.size(), std::move(connection)) !=
      STATUS_OK) {
    return STATUS_NO_MEMORY;
  }
  replyDescriptors->push_back(std::move(clientEnd));
  server_->flushAfterReply(ownerId);
  holdingDescriptors_.insert(ownerId);
  holdingDescriptors_.insert(client);
  return STATUS_OK;
}

bool ServiceManager::hasRoomToBroker(size_t waitingForOwner) {
  if (waitingForOwner >= kMaxQueuedConnections) return false;
  const size_t waiting = waitingDescriptors();
  // The socket pair's two descriptors come on top of what is held now.
  const size_t used = server_->connectionCount() + waiting + 2;
  if (waiting < budget_.waitingConnections && used + budget_.reserve <= budget_.limit) return true;
  // Processes that stall have used up their share; one that takes its connections still gets one.
  return waitingForOwner < kFewWaitingConnections && used + kDescriptorFloor <= budget_.limit;
}

size_t ServiceManager::waitingDescriptors() {
  size_t total = 0;
  for (auto holder = holdingDescriptors_.begin(); holder != holdingDescriptors_.end();) {
    const Channel* channel = server_->channel(*holder);
    const size_t queued = channel == nullptr ? 0 : channel->queuedDescriptors();
    total += queued;
    holder = queued == 0 ? holdingDescriptors_.erase(holder) : std::next(holder);
  }
  return total;
}

Status ServiceManager::listServices(const Parcel& parcel, Parcel* reply) const {
  ListRequest request;
  const Status status = readListRequest(parcel, &request);
  if (status != STATUS_OK) return status;
  std::vector<const String16*> page;
  bool more = false;
  registry_.listPage(request.after ? &*request.after : nullptr, &page, &more);
  return writeListReply(page, more, reply);
}

}  // namespace tessil
