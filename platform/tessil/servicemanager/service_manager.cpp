#include "tessil/servicemanager/service_manager.h"

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/quarn.h"
#include "tessil/transport/socket.h"

namespace tessil {

namespace {

constexpr uint64_t kListenerToken = 1;
// Bytes read from one connection per wake-up, so that one busy peer cannot starve the others.
constexpr size_t kReadBudget = 256 * 1024;

}  // namespace

Status ServiceManager::open(const std::string& address, std::unique_ptr<ServiceManager>* manager) {
  return open(address, Limits(), manager);
}

Status ServiceManager::open(const std::string& address, const Limits& limits,
                            std::unique_ptr<ServiceManager>* manager) {
  std::unique_ptr<ServiceManager> made(new ServiceManager());
  made->limits_ = limits;
  Status status = UnixListener::open(address, &made->listener_);
  if (status == STATUS_OK) status = EventLoopControls::create(&made->loop_);
  if (status == STATUS_OK) status = made->loop_.poller->add(made->listener_->fd(), EPOLLIN, kListenerToken);
  if (status != STATUS_OK) return status;
  made->listening_ = true;
  // Each connection costs a descriptor; without a higher limit the daemon's own caps could not be reached.
  // A refusal leaves the usual limit, which only lowers how many connections it serves at once.
  (void)raiseDescriptorLimit();
  *manager = std::move(made);
  return STATUS_OK;
}

ServiceManager::~ServiceManager() = default;

Status ServiceManager::stopOnSignals(std::initializer_list<int> signals) {
  return loop_.stopOnSignals(signals);
}

Status ServiceManager::run() {
  std::vector<epoll_event> ready;
  while (true) {
    const Status status = loop_.poller->wait(nextStallDeadline(), &ready);
    if (status != STATUS_OK) return status;
    closeStalledConnections();
    for (const epoll_event& event : ready) {
      if (event.data.u64 == kWakerToken) {
        loop_.waker->drain();
        return STATUS_OK;
      }
      if (event.data.u64 == kSignalToken) {
        if (takeSignal(loop_.signals.get()) != 0) return STATUS_OK;
        continue;
      }
      if (event.data.u64 == kListenerToken) {
        acceptConnections();
      } else {
        serveConnection(event.data.u64, event.events);
      }
    }
  }
}

void ServiceManager::acceptConnections() {
  while (connections_.size() < limits_.connections) {
    UniqueFd socket;
    const Status status = listener_->accept(&socket);
    if (status == STATUS_WOULD_BLOCK) return;
    if (status != STATUS_OK) break;  // out of descriptors or memory: wait for a connection to close
    // Who the peer is comes from the kernel at accept; only this daemon's user and the superuser get in.
    uid_t uid;
    pid_t pid;
    if (peerCredentials(socket.get(), &uid, &pid) != STATUS_OK || (uid != ::getuid() && uid != 0)) continue;
    // At a user's cap the newcomer is turned away; what that user holds already stays.
    if (connectionsOfUser_[uid] >= limits_.connectionsPerUser) continue;
    uint64_t id;
    addConnection(std::move(socket), uid, &id);
  }
  // Until a connection closes, new ones wait in the listen queue instead of waking this loop in vain.
  if (listening_) {
    loop_.poller->remove(listener_->fd());
    listening_ = false;
  }
}

Status ServiceManager::addConnection(UniqueFd socket, uid_t uid, uint64_t* id) {
  *id = nextId_++;
  auto connection = std::make_unique<Connection>(std::move(socket), uid);
  connection->events = EPOLLIN;
  const Status status = loop_.poller->add(connection->channel.fd(), connection->events, *id);
  if (status != STATUS_OK) return status;
  connections_.emplace(*id, std::move(connection));
  ++connectionsOfUser_[uid];
  return STATUS_OK;
}

Status ServiceManager::adopt(UniqueFd socket, uid_t uid, uint64_t* id) {
  return addConnection(std::move(socket), uid, id);
}

bool ServiceManager::feed(uint64_t id, const uint8_t* bytes, size_t size) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  return afterInput(id, found->second->channel.acceptBytes(bytes, size));
}

void ServiceManager::serveConnection(uint64_t id, uint32_t events) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  afterInput(id, found->second->channel.serviceEvents(events, kReadBudget));
}

bool ServiceManager::afterInput(uint64_t id, Status received) {
  if (!handleFrames(id)) return false;
  Connection& connection = *connections_.at(id);
  if (received != STATUS_OK) {
    // The peer is gone or broke the protocol; what it asked before that was answered as far as it could be.
    connection.channel.flush();
    closeConnection(id);
    return false;
  }
  admitWaitingRequests(connection);
  trackPartialFrame(id, connection);
  updateInterest(id, connection);
  return true;
}

void ServiceManager::admitWaitingRequests(Connection& connection) {
  // Replies go out in the order of the requests, so a request past the cap cannot be answered before those
  // ahead of it: it is marked, never run, and answered with STATUS_TOO_MANY_REQUESTS in its turn. What waits
  // is bounded all the same: no more is read from a connection while its replies back up.
  const size_t waiting = connection.channel.decodedFrames();
  while (connection.admitted + connection.refused < waiting) {
    if (connection.refused == 0 && connection.admitted < limits_.outstandingRequests) {
      ++connection.admitted;
    } else {
      ++connection.refused;
    }
  }
}

void ServiceManager::trackPartialFrame(uint64_t id, const Connection& connection) {
  if (connection.channel.pendingInputBytes() == 0) {
    partialSince_.erase(id);
  } else {
    // The clock starts with the first byte of a frame and is not restarted by a trickle of more.
    partialSince_.emplace(id, Deadline::Clock::now());
  }
}

Deadline ServiceManager::nextStallDeadline() const {
  if (partialSince_.empty()) return Deadline::never();
  auto earliest = Deadline::Clock::time_point::max();
  for (const auto& [id, since] : partialSince_) earliest = std::min(earliest, since);
  const auto left =
      earliest + std::chrono::milliseconds(limits_.partialFrameMilliseconds) - Deadline::Clock::now();
  return Deadline::afterMilliseconds(
      std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void ServiceManager::closeStalledConnections() {
  const auto cutoff = Deadline::Clock::now() - std::chrono::milliseconds(limits_.partialFrameMilliseconds);
  std::vector<uint64_t> stalled;
  for (const auto& [id, since] : partialSince_) {
    if (since <= cutoff) stalled.push_back(id);
  }
  for (uint64_t id : stalled) closeConnection(id);
}

bool ServiceManager::handleFrames(uint64_t id) {
  while (true) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    Connection& connection = *found->second;
    if (connection.channel.isBacklogged(kReplyBacklogBytes, kReplyBacklogDescriptors)) return true;
    Frame frame;
    if (!connection.channel.takeFrame(&frame)) return true;
    if (frame.kind != FrameKind::kTransaction || frame.descriptor.valid()) {
      closeConnection(id);
      return false;
    }
    // Waiting requests are admitted first and refused after, in the order they came.
    bool refused = false;
    if (connection.admitted > 0) {
      --connection.admitted;
    } else if (connection.refused > 0) {
      --connection.refused;
      refused = true;
    }
    Parcel reply;
    UniqueFd replyDescriptor;
    const Status status = refused ? STATUS_TOO_MANY_REQUESTS
                                  : handleTransaction(connection, id, frame, &reply, &replyDescriptor);
    // Handling closes the connections it finds hung up, and this one may be among them.
    found = connections_.find(id);
    if (found == connections_.end()) {
      flushBrokered();
      return false;
    }
    if ((frame.second & FLAG_ONE_WAY) != 0) {
      flushBrokered();
      continue;
    }
    Channel& channel = found->second->channel;
    const bool replied = channel.queueFrame(FrameKind::kReply, static_cast<uint32_t>(status), frame.sequence, reply.data(),
                                            reply.dataSize(), std::move(replyDescriptor)) == STATUS_OK &&
                         channel.flush() == STATUS_OK;
    flushBrokered();
    if (!replied) {
      closeConnection(id);
      return false;
    }
  }
}

Status ServiceManager::handleTransaction(Connection& connection, uint64_t id, Frame& frame, Parcel* reply,
                                         UniqueFd* replyDescriptor) {
  Parcel request;
  request.setData(std::move(frame.payload));
  switch (frame.first) {
    case MANAGER_REGISTER_SERVICE:
      return registerService(connection, id, request);
    case MANAGER_FIND_SERVICE:
      return findService(connection, request, reply, replyDescriptor);
    case MANAGER_LIST_SERVICES:
      return listServices(request, reply);
    case MANAGER_PING:
      return STATUS_OK;
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

bool ServiceManager::ownerIsAlive(uint64_t owner) {
  auto found = connections_.find(owner);
  if (found == connections_.end()) return false;
  if (!peerHasHungUp(found->second->channel.fd())) return true;
  closeConnection(owner);
  return false;
}

Status ServiceManager::registerService(Connection& connection, uint64_t id, const Parcel& request) {
  String16 name;
  uint32_t handle = 0;
  if (request.readString16(&name) != STATUS_OK || request.readUint32(&handle) != STATUS_OK) {
    return STATUS_BAD_VALUE;
  }
  if (name.empty() || name.size() > kMaxServiceNameLength) return STATUS_BAD_VALUE;
  if (connection.names.size() >= kMaxNamesPerConnection) return STATUS_TOO_MANY_REQUESTS;
  auto existing = names_.find(name);
  if (existing != names_.end()) {
    if (existing->second.owner == id || ownerIsAlive(existing->second.owner)) return STATUS_ALREADY_EXISTS;
  }
  auto inserted = names_.emplace(std::move(name), Registration{id, handle}).first;
  connection.names.push_back(inserted);
  return STATUS_OK;
}

Status ServiceManager::findService(Connection& connection, const Parcel& request, Parcel* reply,
                                   UniqueFd* clientEnd) {
  String16 name;
  if (request.readString16(&name) != STATUS_OK) return STATUS_BAD_VALUE;
  int32_t flags = 0;
  if (request.dataAvailable() > 0 && request.readInt32(&flags) != STATUS_OK) return STATUS_BAD_VALUE;
  auto found = names_.find(name);
  if (found == names_.end()) return STATUS_NAME_NOT_FOUND;
  const Registration registration = found->second;
  // A client keeps one connection per process and names the service in each transaction, so a process that
  // hosts many services costs one brokered connection per client, not one per lookup.
  const bool wantsConnection = (flags & kFindWantsNewConnection) != 0 ||
                               !connection.processesReached.contains(registration.owner);
  // A gone owner is found out at the kernel before anything is said about its name. When a connection is
  // brokered, the reply goes out before the connect frame: waking the owner's process is the dearest step of
  // a lookup on this kind of machine, and the client can be on its way meanwhile. An owner that dies after
  // this check leaves the client a connection that reads as a dead object, as if it had died just after.
  if (!ownerIsAlive(registration.owner)) return STATUS_NAME_NOT_FOUND;
  if (wantsConnection) {
    const Status status = brokerConnection(registration.owner, clientEnd);
    if (status != STATUS_OK) return status;
    // Brokering closes connections only when it fails, so both are still there.
    connection.processesReached.insert(registration.owner);
    connections_.at(registration.owner)->reached = true;
  }
  reply->writeUint32(static_cast<uint32_t>(registration.owner));
  reply->writeUint32(static_cast<uint32_t>(registration.owner >> 32));
  reply->writeUint32(registration.handle);
  return STATUS_OK;
}

Status ServiceManager::brokerConnection(uint64_t ownerId, UniqueFd* clientEnd) {
  Connection& owner = *connections_.at(ownerId);
  // A process that is behind on taking its connections is refused new ones rather than dropped: a burst of
  // lookups must not cost another process its names. Its queue is tried first, so that a process that has
  // gone is still found gone at once.
  if (owner.channel.queuedDescriptors() >= kMaxQueuedConnections) {
    if (owner.channel.flush() != STATUS_OK) {
      closeConnection(ownerId);
      return STATUS_NAME_NOT_FOUND;
    }
    if (owner.channel.queuedDescriptors() >= kMaxQueuedConnections) return STATUS_BUSY;
  }
  UniqueFd serviceEnd;
  const Status status = makeSocketPair(clientEnd, &serviceEnd);
  if (status != STATUS_OK) return status;
  if (owner.channel.queueFrame(FrameKind::kConnect, 0, 0, nullptr, 0, std::move(serviceEnd)) != STATUS_OK) {
    clientEnd->reset();
    return STATUS_NO_MEMORY;
  }
  brokeredOwner_ = ownerId;
  return STATUS_OK;
}

void ServiceManager::flushBrokered() {
  const uint64_t ownerId = brokeredOwner_;
  brokeredOwner_ = 0;
  auto found = connections_.find(ownerId);
  if (found == connections_.end()) return;
  if (found->second->channel.flush() != STATUS_OK) {
    closeConnection(ownerId);
    return;
  }
  updateInterest(ownerId, *found->second);
}

Status ServiceManager::listServices(const Parcel& request, Parcel* reply) const {
  int32_t continues = 0;
  if (request.readInt32(&continues) != STATUS_OK) return STATUS_BAD_VALUE;
  auto from = names_.begin();
  if (continues != 0) {
    String16 after;
    if (request.readString16(&after) != STATUS_OK) return STATUS_BAD_VALUE;
    from = names_.upper_bound(after);
  }
  std::vector<const String16*> page;
  uint64_t bytes = 0;
  for (; from != names_.end() && bytes < kListPageBytes; ++from) {
    page.push_back(&from->first);
    bytes += 8 + uint64_t{from->first.size()} * 2;
  }
  reply->writeInt32(static_cast<int32_t>(page.size()));
  for (const String16* name : page) reply->writeString16(*name);
  reply->writeInt32(from != names_.end() ? 1 : 0);
  return STATUS_OK;
}

void ServiceManager::updateInterest(uint64_t id, Connection& connection) {
  const uint32_t events = connection.channel.wantedEvents(kReplyBacklogBytes, kReplyBacklogDescriptors);
  if (events == connection.events) return;
  connection.events = events;
  loop_.poller->modify(connection.channel.fd(), events, id);
}

void ServiceManager::closeConnection(uint64_t id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  loop_.poller->remove(found->second->channel.fd());
  for (Names::iterator name : found->second->names) names_.erase(name);
  auto ofUser = connectionsOfUser_.find(found->second->uid);
  if (ofUser != connectionsOfUser_.end() && --ofUser->second == 0) connectionsOfUser_.erase(ofUser);
  partialSince_.erase(id);
  const bool reached = found->second->reached;
  connections_.erase(found);
  // Ids are never reused, so a stale entry could do no harm; it is dropped so that a long-lived client that
  // meets many short-lived processes does not hold one entry for each.
  if (reached) {
    for (auto& [other, connection] : connections_) connection->processesReached.erase(id);
  }
  if (!listening_ && loop_.poller->add(listener_->fd(), EPOLLIN, kListenerToken) == STATUS_OK)
    listening_ = true;
}

}  // namespace tessil
