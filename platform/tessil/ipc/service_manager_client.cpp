#include "tessil/ipc/service_manager_client.h"

#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/remote_quarn.h"
#include "tessil/transport/address.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/trust.h"

namespace tessil {

sp<ServiceManagerClient> ServiceManagerClient::connect(const std::string& address) {
  UniqueFd connection;
  if (connectToServiceManagerSocket(address, transactionDeadline(), &connection) != STATUS_OK) return nullptr;
  // The kernel completes a connection that a frozen manager will never take, so the connection alone proves
  // nothing: without this answer, a listing would wait out its deadline and then report an empty registry.
  auto channel = std::make_unique<Channel>(std::move(connection), /*acceptsDescriptors=*/true);
  Frame answer;
  if (exchangeTransaction(*channel, MANAGER_PING, 0, nullptr, 0, descriptorQueryDeadline(), &answer) != STATUS_OK ||
      static_cast<Status>(answer.first) != STATUS_OK) {
    return nullptr;
  }
  return sp<ServiceManagerClient>(new ServiceManagerClient(std::move(channel)));
}

Status ServiceManagerClient::call(uint32_t operation, const Parcel& request, Frame* reply) {
  std::lock_guard guard(lock_);
  if (channel_ == nullptr) return STATUS_DEAD_OBJECT;
  const Status status = exchangeTransaction(*channel_, operation, 0, request.data(), request.dataSize(),
                                            transactionDeadline(), reply);
  // After a failure the stream may hold half a request or a late reply; nothing later could trust it.
  if (status != STATUS_OK) channel_.reset();
  return status;
}

Status ServiceManagerClient::find(const String16& name, int32_t flags, uint64_t* process, uint32_t* handle,
                                  UniqueFd* connection) {
  Parcel request;
  Status status = request.writeString16(name);
  if (status == STATUS_OK && flags != 0) status = request.writeInt32(flags);
  if (status != STATUS_OK) return status;
  Frame frame;
  status = call(MANAGER_FIND_SERVICE, request, &frame);
  if (status != STATUS_OK) return status;
  if (static_cast<Status>(frame.first) != STATUS_OK) return static_cast<Status>(frame.first);
  Parcel reply;
  reply.setData(std::move(frame.payload));
  uint32_t low = 0;
  uint32_t high = 0;
  if (reply.readUint32(&low) != STATUS_OK || reply.readUint32(&high) != STATUS_OK ||
      reply.readUint32(handle) != STATUS_OK) {
    return STATUS_BAD_MESSAGE;
  }
  *process = uint64_t{high} << 32 | low;
  *connection = std::move(frame.descriptor);
  return STATUS_OK;
}

sp<ProcessConnection> ServiceManagerClient::keepConnection(uint64_t process, UniqueFd socket) {
  // New connections are rare (one per process met), so this sweep keeps a long-lived client from holding
  // connections to processes that have gone at little cost.
  std::lock_guard guard(lock_);
  std::erase_if(processes_, [](auto& entry) { return entry.second->isClosed(/*askKernel=*/true); });
  auto connection = sp<ProcessConnection>::make(std::move(socket));
  processes_[process] = connection;
  return connection;
}

sp<IQuarn> ServiceManagerClient::findService(const String16& name) {
  uint64_t process = 0;
  uint32_t handle = 0;
  UniqueFd socket;
  if (find(name, 0, &process, &handle, &socket) != STATUS_OK) return nullptr;
  if (socket.valid()) return sp<IQuarn>(new RemoteQuarn(keepConnection(process, std::move(socket)), handle));
  sp<ProcessConnection> connection;
  {
    std::lock_guard guard(lock_);
    auto known = processes_.find(process);
    // Only a failure seen here counts: the manager has just found the process alive, and a check at the
    // kernel on every lookup would cost a system call each.
    if (known != processes_.end() && !known->second->isClosed()) connection = known->second;
  }
  if (connection == nullptr) {
    // The connection the manager gave out before is gone: ask for a new one.
    if (find(name, kFindWantsNewConnection, &process, &handle, &socket) != STATUS_OK || !socket.valid()) {
      return nullptr;
    }
    connection = keepConnection(process, std::move(socket));
  }
  return sp<IQuarn>(new RemoteQuarn(connection, handle));
}

Vector<String16> ServiceManagerClient::listServiceNames() {
  Vector<String16> names;
  while (true) {
    Parcel request;
    if (names.empty()) {
      request.writeInt32(0);
    } else {
      request.writeInt32(1);
      request.writeString16(names.back());
    }
    Frame frame;
    if (call(MANAGER_LIST_SERVICES, request, &frame) != STATUS_OK ||
        static_cast<Status>(frame.first) != STATUS_OK) {
      return {};
    }
    Parcel reply;
    reply.setData(std::move(frame.payload));
    int32_t count = 0;
    if (reply.readInt32(&count) != STATUS_OK || count < 0) return {};
    // The count is only believed as far as the page holds names: each takes at least 8 bytes.
    if (static_cast<uint64_t>(count) > reply.dataAvailable() / 8) return {};
    names.reserve(names.size() + static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      String16 name;
      if (reply.readString16(&name) != STATUS_OK) return {};
      // Pages follow one another in order; anything else would loop or repeat.
      if (!names.empty() && !(names.back() < name)) return {};
      names.push_back(std::move(name));
    }
    int32_t more = 0;
    if (reply.readInt32(&more) != STATUS_OK) return {};
    if (more == 0) return names;
    if (count == 0) return {};
  }
}

sp<IServiceDirectory> connectToServiceManager() {
  return ServiceManagerClient::connect(serviceManagerAddress());
}

}  // namespace tessil
