#include "tessil/ipc/process_runtime.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tessil/ipc/runtime_core.h"
#include "tessil/transport/service_manager_address.h"

namespace tessil {

namespace {

// The process's runtime, weakly: its owners keep it. Never destroyed, since serving threads may outlive main.
struct CurrentRuntime {
  std::mutex lock;
  std::condition_variable started;
  // A thread is starting one: others wait for it rather than make a second identity.
  bool starting = false;
  wp<ProcessRuntime> runtime;
  // The one obtain() started, kept for the process's life.
  sp<ProcessRuntime> implicit;
};

CurrentRuntime& currentRuntime() {
  static CurrentRuntime* const current = new CurrentRuntime();
  return *current;
}

class RuntimeResolver : public ObjectResolver {
 public:
  Status resolve(const ObjectReference& reference, sp<IQuarn>* object) override {
    sp<ProcessRuntime> runtime;
    const Status status = ProcessRuntime::obtain(&runtime);
    if (status != STATUS_OK) return status;
    return runtime->core().resolve(reference, object);
  }
};

}  // namespace

ProcessRuntime::ProcessRuntime(std::unique_ptr<RuntimeCore> core) : core_(std::move(core)) {}

ProcessRuntime::~ProcessRuntime() {
  if (core_ != nullptr && core_->isOwnThread()) {
    // Dropped on one of its own threads (a handler let go of the last reference): that thread cannot wait for
    // itself, so another one ends the runtime once the handler has returned.
    std::thread([core = std::move(core_)]() mutable { core.reset(); }).detach();
    return;
  }
  stop();
}

Status ProcessRuntime::start(const std::string& address, const Options& options,
                             sp<ProcessRuntime>* runtime) {
  CurrentRuntime& current = currentRuntime();
  {
    std::unique_lock guard(current.lock);
    current.started.wait(guard, [&] { return !current.starting; });
    if (current.runtime.promote() != nullptr) return STATUS_ALREADY_EXISTS;
    current.starting = true;
  }
  // Connecting waits for the manager: not under the lock.
  sp<ProcessRuntime> made(new ProcessRuntime(nullptr));
  const Status status = RuntimeCore::start(address, options.threads, made, &made->core_);
  if (status != STATUS_OK) made.clear();
  {
    std::lock_guard guard(current.lock);
    current.starting = false;
    if (made != nullptr) current.runtime = made;
  }
  current.started.notify_all();
  if (status != STATUS_OK) return status;
  *runtime = std::move(made);
  return STATUS_OK;
}

sp<ProcessRuntime> ProcessRuntime::current() {
  CurrentRuntime& current = currentRuntime();
  std::lock_guard guard(current.lock);
  return current.runtime.promote();
}

Status ProcessRuntime::obtain(sp<ProcessRuntime>* runtime) {
  if (sp<ProcessRuntime> running = current()) {
    *runtime = std::move(running);
    return STATUS_OK;
  }
  sp<ProcessRuntime> made;
  Status status = start(serviceManagerAddress(), Options(), &made);
  if (status == STATUS_ALREADY_EXISTS) {
    // Another thread started one meanwhile.
    *runtime = current();
    return *runtime != nullptr ? STATUS_OK : status;
  }
  if (status != STATUS_OK) return status;
  CurrentRuntime& current = currentRuntime();
  std::lock_guard guard(current.lock);
  current.implicit = made;
  *runtime = std::move(made);
  return STATUS_OK;
}

void ProcessRuntime::stop() {
  if (core_ != nullptr && !core_->isOwnThread()) core_->stop();
}

const std::string& ProcessRuntime::address() const { return core_->address(); }

Status ProcessRuntime::addService(const String16& name, const sp<IQuarn>& service) {
  return core_->addService(name, service);
}

uint64_t ProcessRuntime::ownProcess() const { return core_->ownProcess(); }

sp<ObjectResolver> processObjectResolver() {
  static ObjectResolver* const resolver = [] {
    auto* made = new RuntimeResolver();
    // Held for the process's life: parcels may outlive main.
    made->incStrong(made);
    return made;
  }();
  return sp<ObjectResolver>(resolver);
}

}  // namespace tessil
