#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/ipc/process_runtime.h"
#include "tessil/ipc/quarn.h"

namespace tessil {

/// Hosts services in this process: registers them under names with the service manager and serves them
/// through the process's runtime (ProcessRuntime), which runs their transactions on its serving threads.
/// Every transaction goes to the object its target names, the descriptor query included: a registered
/// service, or an object the process passed in a parcel while the process keeps it; a LocalService answers
/// the descriptor query itself. Any other target is answered with STATUS_DEAD_OBJECT. Clients are served with
/// the same limits as the manager's connections. The names live as long as the runtime's connection to the
/// manager; when that connection ends, the host keeps serving its clients, connects again as soon as a
/// manager answers at the same address and registers every name anew, without ever holding up its clients for
/// it. A name that another process holds is asked for again until it is free. Most programs run a host with
/// runHostProgram (host_program.h).
class ServiceHost {
 public:
  /// The first wait before connecting again to a manager that went away; it doubles after each failure ...
  static constexpr long long kFirstReconnectMilliseconds = 20;
  /// ... up to this, which is also how often a name that another process holds is asked for again.
  static constexpr long long kLastReconnectMilliseconds = 500;

  /// Connects to the service manager at the platform's address (serviceManagerAddress()).
  [[nodiscard]] static Status connect(std::unique_ptr<ServiceHost>* host);
  /// Connects to the service manager at `address`, after checking that its folder and the process that
  /// answers there are this user's: STATUS_NO_SERVICE_MANAGER when nothing answers there,
  /// STATUS_UNTRUSTED_PEER or STATUS_UNSAFE_FOLDER when it is not to be trusted. The host uses the process's
  /// runtime when it has one for that address (STATUS_ALREADY_EXISTS for another address), and otherwise
  /// starts one with `options`, which it stops when it is destroyed.
  [[nodiscard]] static Status connect(const std::string& address, std::unique_ptr<ServiceHost>* host,
                                      const ProcessRuntime::Options& options = ProcessRuntime::Options());
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  /// Registers `service` under `name`, waiting for the manager's answer: STATUS_ALREADY_EXISTS while another
  /// connection holds the name, STATUS_BAD_VALUE for a null service or an empty or too long name, a transport
  /// status when the manager cannot be reached. One object may be registered under several names. It is
  /// served at once, before run() is called.
  [[nodiscard]] Status addService(const String16& name, const sp<IQuarn>& service);

  /// Makes run() return STATUS_OK when one of the signals arrives; blocks them in the calling thread.
  [[nodiscard]] Status stopOnSignals(std::initializer_list<int> signals);
  /// Waits until requestStop() or a watched signal (STATUS_OK), while the runtime serves. A manager that goes
  /// away, breaks the protocol or leaves a registration unanswered for a transaction's deadline is
  /// reconnected to, first after kFirstReconnectMilliseconds, then at most every kLastReconnectMilliseconds.
  [[nodiscard]] Status run();
  /// Makes run() return; callable from any thread and from a signal handler.
  void requestStop() const;
  /// The process's runtime that serves the host's services.
  ProcessRuntime& runtime() { return *runtime_; }

 private:
  struct Stopper;
  ServiceHost(sp<ProcessRuntime> runtime, bool ownsRuntime, std::unique_ptr<Stopper> stopper);

  sp<ProcessRuntime> runtime_;
  // Whether the host started the runtime, and so stops it.
  bool ownsRuntime_;
  std::unique_ptr<Stopper> stopper_;
};

}  // namespace tessil
