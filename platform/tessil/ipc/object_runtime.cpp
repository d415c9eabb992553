#include "tessil/ipc/object_runtime.h"

#include <signal.h>
#include <sys/epoll.h>

#include <thread>

#include "tessil/ipc/host_core.h"
#include "tessil/ipc/process_connection.h"
#include "tessil/ipc/remote_quarn.h"
#include "tessil/ipc/service_manager_client.h"
#include "tessil/transport/service_manager_address.h"
#include "tessil/transport/socket.h"

namespace tessil {

ObjectRuntime& ObjectRuntime::instance() {
  // Never destroyed: the serving thread and the parcels that hold it as their resolver may outlive main.
  static ObjectRuntime* const runtime = [] {
    auto* made = new ObjectRuntime();
    made->incStrong(made);
    return made;
  }();
  return *runtime;
}

void ObjectRuntime::useManagerAddress(const std::string& address) {
  std::lock_guard guard(lock_);
  address_ = address;
}

std::string ObjectRuntime::managerAddress() {
  std::lock_guard guard(lock_);
  return address_.empty() ? serviceManagerAddress() : address_;
}

uint64_t ObjectRuntime::ownProcess() const {
  std::lock_guard guard(lock_);
  return ownProcess_;
}

void ObjectRuntime::setOwnProcess(uint64_t process) {
  std::lock_guard guard(lock_);
  ownProcess_ = process;
}

uint32_t ObjectRuntime::exportObject(const sp<IQuarn>& object) {
  std::lock_guard guard(lock_);
  const auto known = handleOf_.find(object.get());
  if (known != handleOf_.end()) {
    // The address may be that of an earlier object that is gone: only a live entry for this very object
    // counts.
    const auto entry = exported_.find(known->second);
    if (entry != exported_.end() && entry->second.promote() == object) return known->second;
  }
  if (exported_.size() >= sweepAt_) {
    std::erase_if(exported_, [this](auto& entry) {
      if (entry.second.promote() != nullptr) return false;
      const auto address = handleOf_.find(entry.second.unsafeGet());
      if (address != handleOf_.end() && address->second == entry.first) handleOf_.erase(address);
      return true;
    });
    sweepAt_ = 2 * exported_.size() + 64;
  }
  // Handles are never reused, so that a reference to an object that is gone can never reach another one; 0 is
  // left out, the handle of a placeholder, and ends the process's supply.
  if (nextHandle_ == 0) return 0;
  const uint32_t handle = nextHandle_++;
  exported_.insert_or_assign(handle, wp<IQuarn>(object));
  handleOf_[object.get()] = handle;
  return handle;
}

sp<IQuarn> ObjectRuntime::exportedObject(uint32_t handle) {
  std::lock_guard guard(lock_);
  const auto found = exported_.find(handle);
  return found == exported_.end() ? sp<IQuarn>() : found->second.promote();
}

Status ObjectRuntime::ensureServing() {
  std::lock_guard guard(startLock_);
  if (serving_ != nullptr) return STATUS_OK;
  std::unique_ptr<HostCore> core;
  uint64_t process = 0;
  const Status status = HostCore::serveObjects(managerAddress(), &core, &process);
  if (status != STATUS_OK) return status;
  setOwnProcess(process);
  HostCore* const running = core.get();
  serving_ = std::move(core);
  std::thread([running] {
    // Signals are for the program's own threads: one that stops a host reaches it through its signalfd.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // The loop ends only when its poller fails; objects are no longer served then, and calls to them fail
    // at their callers' deadlines.
    (void)running->run();
  }).detach();
  return STATUS_OK;
}

Status ObjectRuntime::flattenObjects(const Parcel& parcel, std::vector<uint8_t>* bytes) {
  bytes->assign(parcel.data(), parcel.data() + parcel.dataSize());
  for (const ObjectEntry& entry : parcel.objects()) {
    ObjectReference reference;
    if (const auto* remote = dynamic_cast<const RemoteQuarn*>(entry.object.get())) {
      reference = remote->reference();
      if (reference.process == 0) return STATUS_INVALID_OPERATION;
    } else {
      const Status status = ensureServing();
      if (status != STATUS_OK) return status;
      reference = {ownProcess(), exportObject(entry.object)};
      if (reference.handle == 0) return STATUS_NO_MEMORY;
    }
    Parcel::encodeObjectReference(reference, bytes->data() + entry.offset);
  }
  return STATUS_OK;
}

sp<ServiceManagerClient> ObjectRuntime::managerClient() {
  std::lock_guard guard(clientLock_);
  if (client_ == nullptr) client_ = ServiceManagerClient::connect(managerAddress());
  return client_;
}

void ObjectRuntime::dropManagerClient(const sp<ServiceManagerClient>& client) {
  std::lock_guard guard(clientLock_);
  if (client_ == client) client_.clear();
}

Status ObjectRuntime::resolve(const ObjectReference& reference, sp<IQuarn>* object) {
  if (reference.process == 0) return STATUS_BAD_VALUE;
  if (reference.process == ownProcess()) {
    sp<IQuarn> local = exportedObject(reference.handle);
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
        client->isConnected())
      break;
    dropManagerClient(client);
  }
  // An object whose process cannot be reached is still an object: it can be passed on, and calls to it fail
  // at once with STATUS_DEAD_OBJECT.
  *object = sp<IQuarn>(new RemoteQuarn(connection, reference.handle, reference.process));
  return STATUS_OK;
}

bool ObjectRuntime::isDeathToken(uint64_t token) {
  return token >= HostCore::kFirstDeathToken && token < HostCore::kFirstDeathToken + kMaxWatchedProcesses;
}

Status ObjectRuntime::notifyOnDeath(const sp<ProcessConnection>& connection, DeathNotice notice,
                                    uint64_t* link) {
  if (connection == nullptr) return STATUS_DEAD_OBJECT;
  if (!notice) return STATUS_BAD_VALUE;
  Status status = ensureServing();
  if (status != STATUS_OK) return status;
  std::lock_guard guard(lock_);
  uint64_t token = 0;
  const auto watched = watchOf_.find(connection.get());
  if (watched != watchOf_.end()) {
    token = watched->second;
  } else {
    if (watches_.size() >= kMaxWatchedProcesses) return STATUS_NO_MEMORY;
    UniqueFd socket;
    status = connection->duplicateSocket(&socket);
    if (status != STATUS_OK) return status;
    if (peerHasHungUp(socket.get())) return STATUS_DEAD_OBJECT;
    do {
      token = HostCore::kFirstDeathToken + nextToken_++ % kMaxWatchedProcesses;
    } while (watches_.contains(token));
    // Watching from this thread is safe: the serving loop's poller is only ever changed by system calls.
    status = serving_->watchForHangUp(socket.get(), token);
    if (status != STATUS_OK) return status;
    watches_.emplace(token, Watch{connection, std::move(socket), {}});
    watchOf_.emplace(connection.get(), token);
  }
  *link = nextLink_++;
  watches_.at(token).links.push_back(*link);
  links_.emplace(*link, Link{token, std::move(notice)});
  return STATUS_OK;
}

Status ObjectRuntime::cancelDeathNotice(uint64_t link) {
  std::lock_guard guard(lock_);
  const auto found = links_.find(link);
  if (found == links_.end()) return STATUS_NAME_NOT_FOUND;
  const uint64_t token = found->second.token;
  links_.erase(found);
  Watch& watch = watches_.at(token);
  std::erase(watch.links, link);
  if (watch.links.empty()) {
    // Out of the poll set before the copy closes: the set keys on the open socket, which the connection's own
    // descriptor keeps open.
    serving_->unwatch(watch.socket.get());
    watchOf_.erase(watch.connection.get());
    watches_.erase(token);
  }
  return STATUS_OK;
}

void ObjectRuntime::deathWatchFired(uint64_t token) {
  std::vector<DeathNotice> notices;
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
    serving_->unwatch(found->second.socket.get());
    watchOf_.erase(found->second.connection.get());
    watches_.erase(found);
  }
  // Outside the lock: a notice may pass objects, link again or withdraw other notices.
  for (DeathNotice& notice : notices) notice();
}

}  // namespace tessil
