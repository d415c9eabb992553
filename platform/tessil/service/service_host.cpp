#include "tessil/service/service_host.h"

#include <algorithm>
#include <new>

#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/remote_quarn.h"
#include "tessil/parcel/parcel.h"
#include "tessil/transport/address.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/trust.h"

namespace tessil {

namespace {

constexpr uint64_t kManagerToken = 1;
constexpr size_t kReadBudget = 256 * 1024;
// A reply of at most kReplyBacklogBytes fits; descriptors never travel to clients.
constexpr size_t kNoDescriptorBacklog = 1;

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

Status ServiceHost::connect(std::unique_ptr<ServiceHost>* host) {
  return connect(serviceManagerAddress(), host);
}

Status ServiceHost::connect(const std::string& address, std::unique_ptr<ServiceHost>* host) {
  std::unique_ptr<ServiceHost> made(new ServiceHost());
  made->address_ = address;
  UniqueFd socket;
  Status status = connectToServiceManagerSocket(address, transactionDeadline(), &socket);
  if (status == STATUS_OK) status = EventLoopControls::create(&made->loop_);
  if (status != STATUS_OK) return status;
  made->manager_ = std::make_unique<Channel>(std::move(socket), /*acceptsDescriptors=*/true);
  status = made->loop_.poller->add(made->manager_->fd(), EPOLLIN, kManagerToken);
  if (status != STATUS_OK) return status;
  *host = std::move(made);
  return STATUS_OK;
}

ServiceHost::~ServiceHost() = default;

Status ServiceHost::stopOnSignals(std::initializer_list<int> signals) { return loop_.stopOnSignals(signals); }

Status ServiceHost::addService(const String16& name, const sp<IQuarn>& service) {
  if (service == nullptr || name.empty() || name.size() > kMaxServiceNameLength) return STATUS_BAD_VALUE;
  if (manager_ == nullptr) return STATUS_DEAD_OBJECT;
  const uint32_t handle = static_cast<uint32_t>(services_.size());
  // The handle is the object's place in services_; it must be there before the manager can broker to it.
  services_.push_back(service);
  const Status status = registerName(name, handle);
  if (status != STATUS_OK) {
    services_.pop_back();
    return status;
  }
  registrations_.push_back({name, handle});
  return STATUS_OK;
}

Status ServiceHost::registerName(const String16& name, uint32_t handle) {
  Parcel request;
  request.writeString16(name);
  request.writeUint32(handle);
  Frame reply;
  Status status =
      exchangeTransaction(*manager_, MANAGER_REGISTER_SERVICE, 0, request.data(), request.dataSize(),
                          transactionDeadline(), &reply, &ServiceHost::onManagerFrame, this);
  if (status == STATUS_OK) status = static_cast<Status>(reply.first);
  return status;
}

void ServiceHost::loseManager() {
  loop_.poller->remove(manager_->fd());
  manager_.reset();
  reconnectDelay_ = kFirstReconnectMilliseconds;
  reconnectAt_ = Deadline::afterMilliseconds(reconnectDelay_);
}

void ServiceHost::reconnect() {
  UniqueFd socket;
  if (connectToServiceManagerSocket(address_, transactionDeadline(), &socket) == STATUS_OK) {
    manager_ = std::make_unique<Channel>(std::move(socket), /*acceptsDescriptors=*/true);
    if (loop_.poller->add(manager_->fd(), EPOLLIN, kManagerToken) == STATUS_OK) {
      std::vector<Registration> kept;
      Status status = STATUS_OK;
      for (Registration& registration : registrations_) {
        status = registerName(registration.name, registration.handle);
        // A name that another process took meanwhile stays with it; a broken connection is tried again.
        if (status == STATUS_OK) kept.push_back(std::move(registration));
        if (status != STATUS_OK && status != STATUS_ALREADY_EXISTS) break;
      }
      // A connection brokered right after a registration may have come in the read of its reply, and would
      // wait for more input that might never come.
      if ((status == STATUS_OK || status == STATUS_ALREADY_EXISTS) && serveManager() == STATUS_OK) {
        registrations_ = std::move(kept);
        reconnectAt_ = Deadline::never();
        return;
      }
      loop_.poller->remove(manager_->fd());
    }
    manager_.reset();
  }
  reconnectDelay_ = std::min(reconnectDelay_ * 2, kLastReconnectMilliseconds);
  reconnectAt_ = Deadline::afterMilliseconds(reconnectDelay_);
}

Status ServiceHost::onManagerFrame(void* host, Frame& frame) {
  return static_cast<ServiceHost*>(host)->attachClient(frame);
}

Status ServiceHost::attachClient(Frame& frame) {
  if (frame.kind != FrameKind::kConnect || !frame.descriptor.valid() || !frame.payload.empty()) {
    return STATUS_BAD_MESSAGE;
  }
  const uint64_t id = nextId_++;
  auto client = std::make_unique<Client>(std::move(frame.descriptor));
  client->events = EPOLLIN;
  if (loop_.poller->add(client->channel.fd(), client->events, id) != STATUS_OK) return STATUS_OK;
  clients_.emplace(id, std::move(client));
  return STATUS_OK;
}

Status ServiceHost::run() {
  std::vector<epoll_event> ready;
  // What came with the replies to addService has been decoded already and would wait for more input.
  if (manager_ != nullptr && serveManager() != STATUS_OK) loseManager();
  while (true) {
    Status status = loop_.poller->wait(reconnectAt_, &ready);
    if (status != STATUS_OK) return status;
    for (const epoll_event& event : ready) {
      switch (event.data.u64) {
        case kWakerToken:
          loop_.waker->drain();
          return STATUS_OK;
        case kSignalToken:
          if (takeSignal(loop_.signals.get()) != 0) return STATUS_OK;
          break;
        case kManagerToken:
          if (manager_ != nullptr && serveManager() != STATUS_OK) loseManager();
          break;
        default:
          serveClient(event.data.u64, event.events);
      }
    }
    if (manager_ == nullptr && reconnectAt_.expired()) reconnect();
  }
}

Status ServiceHost::serveManager() {
  const Status received = manager_->receiveAvailable(kReadBudget);
  Frame frame;
  while (manager_->takeFrame(&frame)) {
    const Status status = attachClient(frame);
    if (status != STATUS_OK) return status;
  }
  return received == STATUS_WOULD_BLOCK ? STATUS_OK : received;
}

void ServiceHost::serveClient(uint64_t id, uint32_t events) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = *found->second;
  const Status status = client.channel.serviceEvents(events, kReadBudget);
  if (!handleFrames(id, client)) return;
  if (status != STATUS_OK) {
    client.channel.flush();
    closeClient(id);
    return;
  }
  const uint32_t wanted = client.channel.wantedEvents(kReplyBacklogBytes, kNoDescriptorBacklog);
  if (wanted != client.events) {
    client.events = wanted;
    loop_.poller->modify(client.channel.fd(), wanted, id);
  }
}

bool ServiceHost::handleFrames(uint64_t id, Client& client) {
  Frame frame;
  while (!client.channel.isBacklogged(kReplyBacklogBytes, kNoDescriptorBacklog) &&
         client.channel.takeFrame(&frame)) {
    if (frame.kind != FrameKind::kTransaction) {
      closeClient(id);
      return false;
    }
    Parcel request;
    request.setData(std::move(frame.payload));
    Parcel reply;
    // A target this host never gave out names no object.
    const Status status = frame.target < services_.size()
                              ? dispatch(*services_[frame.target], frame.first, frame.second, request, &reply)
                              : STATUS_DEAD_OBJECT;
    if ((frame.second & FLAG_ONE_WAY) != 0) continue;
    if (client.channel.queueFrame(FrameKind::kReply, static_cast<uint32_t>(status), 0, reply.data(),
                                  reply.dataSize()) != STATUS_OK ||
        client.channel.flush() != STATUS_OK) {
      closeClient(id);
      return false;
    }
  }
  return true;
}

void ServiceHost::closeClient(uint64_t id) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  // Closing the client's only descriptor takes it out of the poll set; a removal first would be one more
  // system call for every connection.
  clients_.erase(found);
}

}  // namespace tessil
