/*
 * Implements the in-process registry and the process-wide choice of service manager. The registry
 * is a name-ordered map under one mutex, and its condition variable wakes waiters on every
 * addition. A function-local static holds an installed directory and a connector under their own
 * lock. defaultServiceManager prefers the installed directory and calls the connector only after
 * releasing that lock. It bypasses the platform's own connector so that the ManagerAnswer mode
 * reaches ServiceManagerClient::connect.
 */
#include "tessil/ipc/service_directory.h"

#include <algorithm>
#include <chrono>

#include "tessil/ipc/service_manager_client.h"
#include "tessil/transport/service_manager_address.h"

namespace tessil {

Status InProcessServiceDirectory::addService(const String16& name, const sp<IQuarn>& service) {
  if (name.empty() || service == nullptr) return STATUS_BAD_VALUE;
  {
    std::lock_guard guard(lock_);
    // try_emplace leaves an existing entry untouched, so a second add under a taken name keeps the
    // first service.
    if (!services_.try_emplace(name, service).second) return STATUS_ALREADY_EXISTS;
  }
  // Notified after the lock is released; every waiter wakes and rechecks only its own name, so
  // adding another name sends it back to waiting.
  added_.notify_all();
  return STATUS_OK;
}

Status InProcessServiceDirectory::removeService(const String16& name) {
  std::lock_guard guard(lock_);
  return services_.erase(name) != 0 ? STATUS_OK : STATUS_NAME_NOT_FOUND;
}

sp<IQuarn> InProcessServiceDirectory::findService(const String16& name) {
  std::lock_guard guard(lock_);
  const auto found = services_.find(name);
  return found == services_.end() ? sp<IQuarn>() : found->second;
}

Status InProcessServiceDirectory::waitForService(const String16& name, long long timeoutMilliseconds,
                                                 sp<IQuarn>* service) {
  // Clamping before adding to now keeps the sum within the clock's range; zero or a negative
  // timeout gives a deadline already reached, so the predicate is checked once.
  const auto until =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(std::clamp(timeoutMilliseconds, 0LL, kLongestServiceWaitMilliseconds));
  std::unique_lock guard(lock_);
  // The predicate is checked before any wait, so a name already registered returns at once, and
  // again after each wakeup, spurious ones included.
  const bool found = added_.wait_until(guard, until, [&] { return services_.contains(name); });
  if (!found) return STATUS_TIMED_OUT;
  *service = services_.at(name);
  return STATUS_OK;
}

Vector<String16> InProcessServiceDirectory::listServiceNames() {
  std::lock_guard guard(lock_);
  Vector<String16> names;
  names.reserve(services_.size());
  // std::map iterates in key order, so the list comes out sorted.
  for (const auto& entry : services_) names.push_back(entry.first);
  return names;
}

namespace {

struct ServiceManagerSeam {
  std::mutex lock;
  sp<IServiceDirectory> installed;
  ServiceManagerConnector connector = connectToServiceManager;
};

ServiceManagerSeam& seam() {
  // A function-local static is initialized once, on first use, even when threads race to it.
  static ServiceManagerSeam instance;
  return instance;
}

}  // namespace

sp<IServiceDirectory> defaultServiceManager(ManagerAnswer answer) {
  ServiceManagerSeam& state = seam();
  ServiceManagerConnector connector;
  {
    std::lock_guard guard(state.lock);
    if (state.installed) return state.installed;
    // Copied so that the connector runs without the seam's lock held.
    connector = state.connector;
  }
  using PlainConnector = sp<IServiceDirectory> (*)();
  // target yields a pointer only when the std::function holds exactly that plain function pointer;
  // a lambda that wraps connectToServiceManager is called as it is.
  if (const PlainConnector* plain = connector.target<PlainConnector>();
      plain != nullptr && *plain == connectToServiceManager) {
    sp<ServiceManagerClient> client;
    return ServiceManagerClient::connect(serviceManagerAddress(), answer, &client) == STATUS_OK ? client
                                                                                                : nullptr;
  }
  // An empty connector, installed as null, gives null instead of throwing std::bad_function_call.
  return connector ? connector() : sp<IServiceDirectory>();
}

void installServiceManager(sp<IServiceDirectory> serviceManager) {
  ServiceManagerSeam& state = seam();
  std::lock_guard guard(state.lock);
  state.installed = std::move(serviceManager);
}

void installServiceManagerConnector(ServiceManagerConnector connector) {
  ServiceManagerSeam& state = seam();
  std::lock_guard guard(state.lock);
  state.connector = std::move(connector);
}

}  // namespace tessil
