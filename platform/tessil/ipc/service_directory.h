#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/base/vector.h"
#include "tessil/ipc/quarn.h"

namespace tessil {

/// When a connection to the service manager learns that the manager answers at all (a frozen one still
/// takes connections): before the connection is handed out, or with the answer to its first request, which
/// saves a program that makes one or two requests a round trip.
enum class ManagerAnswer { kAtConnect, kWithFirstRequest };

/// The service manager's interface: the registry of named services.
class IServiceDirectory : public RefBase {
 public:
  /// STATUS_OK when the directory answers; a directory reached with ManagerAnswer::kWithFirstRequest waits
  /// for the manager's first answer (sending for it if no request has yet) and gives the failure of a
  /// manager that did not answer, after which every request of this directory has failed.
  [[nodiscard]] virtual Status awaitAnswer() { return STATUS_OK; }
  /// The registered service of that name; null when there is none or it cannot be reached.
  [[nodiscard]] virtual sp<IQuarn> findService(const String16& name) = 0;
  /// The names of all registered services, sorted by UTF-16 units.
  virtual Vector<String16> listServiceNames() = 0;
  /// For start-up ordering between services: STATUS_OK with the service once `name` is registered (at once
  /// when it is), STATUS_TIMED_OUT after `timeoutMilliseconds` (0 or less looks once), another status when
  /// the manager cannot be reached.
  [[nodiscard]] virtual Status waitForService(const String16& name, long long timeoutMilliseconds,
                                              sp<IQuarn>* service) = 0;
};

/// The longest wait that waitForService keeps as given; a longer one is cut to it, about 31 years.
constexpr long long kLongestServiceWaitMilliseconds = 1'000'000'000'000;

/// A registry that lives in this process and hands out its services' objects directly.
class InProcessServiceDirectory : public IServiceDirectory {
 public:
  /// Registers `service` under `name`; STATUS_ALREADY_EXISTS when the name is taken, STATUS_BAD_VALUE for an
  /// empty name or a null service.
  [[nodiscard]] Status addService(const String16& name, const sp<IQuarn>& service);
  /// Removes the name; STATUS_NAME_NOT_FOUND when it is not registered.
  [[nodiscard]] Status removeService(const String16& name);

  [[nodiscard]] sp<IQuarn> findService(const String16& name) override;
  Vector<String16> listServiceNames() override;
  [[nodiscard]] Status waitForService(const String16& name, long long timeoutMilliseconds,
                                      sp<IQuarn>* service) override;

 private:
  std::mutex lock_;
  // Signalled whenever a service is added.
  std::condition_variable added_;
  std::map<String16, sp<IQuarn>> services_;
};

/// The process's service manager: the one installed with installServiceManager, or else a connection made
/// by the installed connector (by default, a new connection to the daemon at the platform's address); null
/// when there is none and none can be reached. The platform's own connector makes its connection with the
/// manager's answer awaited as `answer` says; another installed connector is called as it is.
[[nodiscard]] sp<IServiceDirectory> defaultServiceManager(ManagerAnswer answer = ManagerAnswer::kAtConnect);

/// Installs the process's service manager (null uninstalls it).
void installServiceManager(sp<IServiceDirectory> serviceManager);

/// A way to reach a service manager when none is installed; returns null when it cannot.
using ServiceManagerConnector = std::function<sp<IServiceDirectory>()>;

/// Replaces the connector that defaultServiceManager uses when nothing is installed; the platform's own,
/// connectToServiceManager, is there from the start. A null connector makes defaultServiceManager return
/// null.
void installServiceManagerConnector(ServiceManagerConnector connector);

}  // namespace tessil
