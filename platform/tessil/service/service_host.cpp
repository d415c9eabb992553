/*
 * ServiceHost wraps the process's ProcessRuntime. connect reuses the current runtime or starts
 * one, which the host then owns and stops on destruction, and addService forwards each
 * registration to that runtime. run blocks polling the Stopper's waker and, if stopOnSignals set
 * one up, its signal descriptor. requestStop wakes the waker, and stopOnSignals must come before
 * run, because run decides once, on entry, whether to watch signals.
 */
#include "tessil/service/service_host.h"

#include <poll.h>

#include <cerrno>

#include "tessil/base/system_call.h"
#include "tessil/ipc/runtime_core.h"
#include "tessil/transport/poller.h"
#include "tessil/transport/service_manager_address.h"

namespace tessil {

// The header states these reconnect delays to the host's users, so if the runtime's delays drift
// from them the build fails here.
static_assert(ServiceHost::kFirstReconnectMilliseconds == RuntimeCore::kFirstReconnectMilliseconds &&
                  ServiceHost::kLastReconnectMilliseconds == RuntimeCore::kLastReconnectMilliseconds,
              "the host promises the runtime's reconnect delays");

// What run() waits on: the waker of requestStop() and the signals that stop it.
struct ServiceHost::Stopper {
  std::unique_ptr<Waker> waker;
  UniqueFd signals;
};

ServiceHost::ServiceHost(sp<ProcessRuntime> runtime, bool ownsRuntime, std::unique_ptr<Stopper> stopper)
    : runtime_(std::move(runtime)), ownsRuntime_(ownsRuntime), stopper_(std::move(stopper)) {}

ServiceHost::~ServiceHost() {
  if (ownsRuntime_) runtime_->stop();
}

Status ServiceHost::connect(std::unique_ptr<ServiceHost>* host) {
  return connect(serviceManagerAddress(), host);
}

Status ServiceHost::connect(const std::string& address, std::unique_ptr<ServiceHost>* host,
                            const ProcessRuntime::Options& options) {
  // The waker is created before any runtime is started, so failing to create it leaves nothing
  // running.
  auto stopper = std::make_unique<Stopper>();
  Status status = Waker::create(&stopper->waker);
  if (status != STATUS_OK) return status;
  bool owns = false;
  sp<ProcessRuntime> runtime = ProcessRuntime::current();
  if (runtime == nullptr) {
    status = ProcessRuntime::start(address, options, &runtime);
    // Only a runtime this call started is owned; one that was already current is never stopped by
    // this host.
    owns = status == STATUS_OK;
  }
  if (status != STATUS_OK) return status;
  // Checked for a reused runtime and a new one alike; a runtime bound to another address yields
  // STATUS_ALREADY_EXISTS and no host.
  if (runtime->address() != address) return STATUS_ALREADY_EXISTS;
  host->reset(new ServiceHost(std::move(runtime), owns, std::move(stopper)));
  return STATUS_OK;
}

Status ServiceHost::addService(const String16& name, const sp<IQuarn>& service) {
  return runtime_->addService(name, service);
}

Status ServiceHost::stopOnSignals(std::initializer_list<int> signals) {
  return watchSignals(signals, &stopper_->signals);
}

Status ServiceHost::run() {
  pollfd watched[2] = {{stopper_->waker->fd(), POLLIN, 0}, {stopper_->signals.get(), POLLIN, 0}};
  // Without stopOnSignals the signal descriptor is invalid and only the waker is polled. count is
  // fixed here, so signals watched after run has started are not seen.
  const nfds_t count = stopper_->signals.valid() ? 2 : 1;
  while (true) {
    // No timeout; interruptions are retried, so only a real poll failure ends run with an error
    // status.
    if (retryOnInterrupt([&] { return ::poll(watched, count, -1); }) < 0) return statusFromErrno(errno);
    if ((watched[0].revents & POLLIN) != 0) {
      // The wake is drained before returning, so the host's waker is consumed by this run.
      stopper_->waker->drain();
      return STATUS_OK;
    }
    // A ready signal descriptor counts only when takeSignal returns non-zero; otherwise the loop
    // polls again.
    if (count == 2 && (watched[1].revents & POLLIN) != 0 && takeSignal(stopper_->signals.get()) != 0) {
      return STATUS_OK;
    }
  }
}

void ServiceHost::requestStop() const { stopper_->waker->wake(); }

}  // namespace tessil
