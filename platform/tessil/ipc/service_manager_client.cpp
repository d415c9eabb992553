#include "tessil/ipc/service_manager_client.h"

#include <algorithm>
#include <iterator>

#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/process_runtime.h"
#include "tessil/ipc/remote_quarn.h"
#include "tessil/ipc/runtime_core.h"
#include "tessil/ipc/transaction_deadline.h"
#include "tessil/transport/service_manager_address.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/transaction_exchange.h"
#include "tessil/transport/trust.h"

namespace tessil {

sp<ServiceManagerClient> ServiceManagerClient::connect(const std::string& address) {
  sp<ServiceManagerClient> client;
  return connect(address, &client) == STATUS_OK ? client : nullptr;
}

Status ServiceManagerClient::connect(const std::string& address, sp<ServiceManagerClient>* client) {
  return connect(address, ManagerAnswer::kAtConnect, client);
}

Status ServiceManagerClient::connect(const std::string& address, ManagerAnswer answer,
                                     sp<ServiceManagerClient>* client) {
  UniqueFd connection;
  Status status = connectClientToServiceManager(address, transactionDeadline(), &connection);
  if (status != STATUS_OK) return status;
  sp<ServiceManagerClient> made(new ServiceManagerClient(address, std::move(connection)));
  // The kernel completes a connection that a frozen manager will never take, so the connection alone proves
  // nothing: without this answer, a listing would wait out its deadline and then report an empty registry.
  Parcel ping;
  status = writePingRequest(&ping);
  uint32_t sequence = 0;
  if (status == STATUS_OK)
    status = made->manager_.post(0, MANAGER_PING, ping.data(), ping.dataSize(), &sequence);
  if (status != STATUS_OK) return status;
  made->pingOwed_ = sequence;
  if (answer == ManagerAnswer::kAtConnect) {
    status = made->awaitAnswer();
    if (status != STATUS_OK) return status;
  }
  *client = std::move(made);
  return STATUS_OK;
}

Status ServiceManagerClient::awaitAnswer() {
  std::optional<uint32_t> ping;
  {
    std::unique_lock guard(answerLock_);
    ping.swap(pingOwed_);
    if (!ping) {
      // Another thread may be waiting for the answer right now.
      answerSettled_.wait(guard, [this] { return answerKnown_; });
      return answer_;
    }
  }
  Frame answer;
  Status status = manager_.await(*ping, descriptorQueryDeadline(), &answer);
  if (status == STATUS_OK) status = answer.status;
  // A manager that does not answer, or refuses, serves no request of this client: those queued behind the
  // ping fail at once.
  if (status != STATUS_OK) manager_.close();
  {
    std::lock_guard guard(answerLock_);
    answer_ = status;
    answerKnown_ = true;
  }
  answerSettled_.notify_all();
  return status;
}

Status ServiceManagerClient::call(uint32_t operation, const Parcel& request, Frame* reply,
                                  Deadline deadline) {
  bool pingOwed;
  {
    std::lock_guard guard(answerLock_);
    pingOwed = pingOwed_.has_value();
  }
  Status status;
  if (pingOwed) {
    // The request joins the ping in one write; the ping's answer is awaited first, with its own deadline.
    uint32_t sequence = 0;
    status = manager_.post(0, operation, request.data(), request.dataSize(), &sequence);
    if (status == STATUS_OK) {
      const Status answered = awaitAnswer();
      status = manager_.await(sequence, deadline, reply);
      if (answered != STATUS_OK) status = answered;
    }
  } else {
    status = manager_.call(0, operation, 0, request.data(), request.dataSize(), {}, deadline, reply);
  }
  // After a failure the stream may hold half a request or a late reply; nothing later could trust it. The
  // other callers waiting meanwhile fail at once with STATUS_DEAD_OBJECT.
  if (status != STATUS_OK) manager_.close();
  return status;
}

Status ServiceManagerClient::ask(uint32_t operation, const Parcel& request, Parcel* reply,
                                 UniqueFd* descriptor) {
  Frame frame;
  const Status status = call(operation, request, &frame, transactionDeadline());
  if (status != STATUS_OK) return status;
  if (frame.status != STATUS_OK) return frame.status;
  // The manager's replies carry at most one descriptor: the connection a find brokered.
  if (frame.descriptors.size() > 1) return STATUS_BAD_MESSAGE;
  reply->setData(std::move(frame.payload));
  if (descriptor != nullptr && !frame.descriptors.empty()) *descriptor = std::move(frame.descriptors.front());
  return STATUS_OK;
}

Status ServiceManagerClient::find(const String16& name, int32_t flags, FindReply* found,
                                  UniqueFd* connection) {
  Parcel request, reply;
  UniqueFd descriptor;
  Status status = writeFindRequest({name, flags}, &request);
  if (status == STATUS_OK) status = ask(MANAGER_FIND_SERVICE, request, &reply, &descriptor);
  if (status == STATUS_OK) status = readFindReply(reply, found);
  if (status == STATUS_OK) *connection = std::move(descriptor);
  return status;
}

sp<ProcessConnection> ServiceManagerClient::keepConnection(uint64_t process, UniqueFd socket) {
  // New connections are rare (one per process met), so this sweep keeps a long-lived client from holding
  // connections to processes that have gone at little cost.
  std::lock_guard guard(processesLock_);
  std::erase_if(processes_, [](auto& entry) { return entry.second->isClosed(/*askKernel=*/true); });
  auto connection = sp<ProcessConnection>::make(std::move(socket));
  processes_[process] = connection;
  return connection;
}

sp<ProcessConnection> ServiceManagerClient::heldConnection(uint64_t process, bool* lost) {
  std::lock_guard guard(processesLock_);
  auto known = processes_.find(process);
  *lost = known != processes_.end() && known->second->isClosed();
  // Only a failure seen here counts: a check at the kernel on every lookup would cost a system call each.
  return known != processes_.end() && !*lost ? known->second : nullptr;
}

sp<IQuarn> ServiceManagerClient::findService(const String16& name) {
  sp<IQuarn> service;
  return lookUp(name, &service) == STATUS_OK ? service : nullptr;
}

Status ServiceManagerClient::lookUp(const String16& name, sp<IQuarn>* service) {
  FindReply found;
  UniqueFd socket;
  Status status = find(name, 0, &found, &socket);
  if (status != STATUS_OK) return status;
  // A service of this very process is called directly, not through a connection to itself.
  if (const sp<ProcessRuntime> runtime = ProcessRuntime::current();
      runtime != nullptr && runtime->core().isOwnProcess(found.process)) {
    if (sp<IQuarn> local = runtime->core().exportedObject(found.handle)) {
      *service = std::move(local);
      return STATUS_OK;
    }
  }
  if (socket.valid()) {
    *service = sp<IQuarn>(
        new RemoteQuarn(keepConnection(found.process, std::move(socket)), found.handle, found.process));
    return STATUS_OK;
  }
  // The manager has just found the process alive.
  bool lost = false;
  sp<ProcessConnection> connection = heldConnection(found.process, &lost);
  if (connection == nullptr) {
    // The connection the manager gave out before is gone: ask for a new one.
    status = find(name, kFindWantsNewConnection, &found, &socket);
    if (status != STATUS_OK) return status;
    if (!socket.valid()) return STATUS_BAD_MESSAGE;
    connection = keepConnection(found.process, std::move(socket));
  }
  *service = sp<IQuarn>(new RemoteQuarn(connection, found.handle, found.process));
  return STATUS_OK;
}

Status ServiceManagerClient::waitForService(const String16& name, long long timeoutMilliseconds,
                                            sp<IQuarn>* service) {
  const Deadline deadline =
      Deadline::afterMilliseconds(std::clamp(timeoutMilliseconds, 0LL, kLongestServiceWaitMilliseconds));
  while (true) {
    Status status = lookUp(name, service);
    if (status != STATUS_NAME_NOT_FOUND) return status;
    if (deadline.expired()) return STATUS_TIMED_OUT;
    // Once the wait is answered the name is looked up again: it may have gone again in between.
    status = awaitRegistration(name, deadline);
    if (status != STATUS_OK) return status;
  }
}

Status ServiceManagerClient::awaitRegistration(const String16& name, Deadline deadline) {
  // A connection of its own: the wait holds back every later request on it, and closing it is how the
  // client gives up, which the manager needs no timer for.
  UniqueFd socket;
  Status status =
      connectClientToServiceManager(address_, Deadline::earlier(deadline, transactionDeadline()), &socket);
  if (status != STATUS_OK)
    return status == STATUS_TIMED_OUT && deadline.expired() ? STATUS_TIMED_OUT : status;
  Channel channel(std::move(socket));
  Parcel request;
  Frame reply;
  status = writeWaitRequest({name}, &request);
  if (status == STATUS_OK) {
    status = exchangeTransaction(channel, MANAGER_WAIT_FOR_SERVICE, 0, request.data(), request.dataSize(),
                                 deadline, &reply);
  }
  return status != STATUS_OK ? status : reply.status;
}

Status ServiceManagerClient::reach(uint64_t process, int32_t flags, UniqueFd* connection) {
  Parcel request, reply;
  Status status = writeReachRequest({process, flags}, &request);
  if (status == STATUS_OK) status = ask(MANAGER_REACH_PROCESS, request, &reply, connection);
  return status;
}

Status ServiceManagerClient::reachProcess(uint64_t process, sp<ProcessConnection>* connection) {
  bool lost = false;
  *connection = heldConnection(process, &lost);
  if (*connection != nullptr) return STATUS_OK;
  UniqueFd socket;
  Status status = reach(process, lost ? kFindWantsNewConnection : 0, &socket);
  // None comes when the manager believes this client holds one it has already dropped as closed.
  if (status == STATUS_OK && !socket.valid() && !lost)
    status = reach(process, kFindWantsNewConnection, &socket);
  if (status != STATUS_OK) return status;
  if (!socket.valid()) return STATUS_BAD_MESSAGE;
  *connection = keepConnection(process, std::move(socket));
  return STATUS_OK;
}

Vector<String16> ServiceManagerClient::listServiceNames() {
  Vector<String16> names;
  // This form reports a failure as an empty list, which the other leaves in `names`.
  (void)listServiceNames(&names);
  return names;
}

Status ServiceManagerClient::listServiceNames(Vector<String16>* names) {
  names->clear();
  bool more = true;
  Status status = STATUS_OK;
  // A manager that never ends its listing costs at most the caps, in time and in memory.
  for (size_t pages = 0; more && status == STATUS_OK; ++pages) {
    status = pages < kMaxListPages ? listPage(names, &more) : STATUS_MESSAGE_TOO_LARGE;
  }
  if (status != STATUS_OK) names->clear();
  return status;
}

Status ServiceManagerClient::listPage(Vector<String16>* names, bool* more) {
  Parcel request, reply;
  ListRequest asked;
  if (!names->empty()) asked.after = names->back();
  Status status = writeListRequest(asked, &request);
  if (status == STATUS_OK) status = ask(MANAGER_LIST_SERVICES, request, &reply);
  if (status != STATUS_OK) return status;
  std::vector<String16> page;
  status = readListReply(reply, asked.after ? &*asked.after : nullptr, kMaxListedNames - names->size(), &page,
                         more);
  if (status != STATUS_OK) return status;
  names->insert(names->end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  return STATUS_OK;
}

sp<IServiceDirectory> connectToServiceManager() {
  return ServiceManagerClient::connect(serviceManagerAddress());
}

}  // namespace tessil
