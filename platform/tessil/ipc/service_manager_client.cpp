#include "tessil/ipc/service_manager_client.h"

#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/remote_quarn.h"
#include "tessil/transport/address.h"
#include "tessil/transport/socket.h"

namespace tessil {

sp<ServiceManagerClient> ServiceManagerClient::connect(const std::string& address) {
  UniqueFd connection;
  if (connectUnixSocket(address, transactionDeadline(), &connection) != STATUS_OK) return nullptr;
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

sp<IQuarn> ServiceManagerClient::findService(const String16& name) {
  Parcel request;
  if (request.writeString16(name) != STATUS_OK) return nullptr;
  Frame reply;
  if (call(MANAGER_FIND_SERVICE, request, &reply) != STATUS_OK) return nullptr;
  if (static_cast<Status>(reply.first) != STATUS_OK || !reply.descriptor.valid()) return nullptr;
  return sp<IQuarn>(new RemoteQuarn(std::move(reply.descriptor)));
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
