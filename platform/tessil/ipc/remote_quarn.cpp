/*
 * Sends an object's transactions over its connection by handle. Death notices go through the
 * process's runtime, which obtain() starts when none is running.
 */
#include "tessil/ipc/remote_quarn.h"

#include "tessil/ipc/process_runtime.h"
#include "tessil/ipc/runtime_core.h"

namespace tessil {

Status RemoteQuarn::sendTransaction(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) {
  // A null connection means the process was never reached, so every call fails without touching
  // the runtime.
  if (connection_ == nullptr) return STATUS_DEAD_OBJECT;
  return connection_->transact(reference_.handle, code, request, reply, flags);
}

// Asking for a notice may start a runtime through obtain(), while cancelling only looks one up
// through current() and so never starts one.
Status RemoteQuarn::notifyOnDeath(DeathNotice notice, uint64_t* link) {
  sp<ProcessRuntime> runtime;
  const Status status = ProcessRuntime::obtain(&runtime);
  if (status != STATUS_OK) return status;
  return runtime->core().notifyOnDeath(connection_, std::move(notice), link);
}

Status RemoteQuarn::cancelDeathNotice(uint64_t link) {
  sp<ProcessRuntime> runtime = ProcessRuntime::current();
  // Without a runtime no notice was ever asked for.
  if (runtime == nullptr) return STATUS_NAME_NOT_FOUND;
  return runtime->core().cancelDeathNotice(link);
}

}  // namespace tessil
