#include "tessil/service/service_host.h"

#include "tessil/ipc/host_core.h"
#include "tessil/transport/service_manager_address.h"

namespace tessil {

static_assert(ServiceHost::kFirstReconnectMilliseconds == HostCore::kFirstReconnectMilliseconds &&
                  ServiceHost::kLastReconnectMilliseconds == HostCore::kLastReconnectMilliseconds,
              "the host promises the core's reconnect delays");

ServiceHost::ServiceHost(std::unique_ptr<HostCore> core) : core_(std::move(core)) {}

ServiceHost::~ServiceHost() = default;

Status ServiceHost::connect(std::unique_ptr<ServiceHost>* host) {
  return connect(serviceManagerAddress(), host);
}

Status ServiceHost::connect(const std::string& address, std::unique_ptr<ServiceHost>* host) {
  std::unique_ptr<HostCore> core;
  const Status status = HostCore::connect(address, HostCore::defaultLimits(), &core);
  if (status == STATUS_OK) host->reset(new ServiceHost(std::move(core)));
  return status;
}

Status ServiceHost::addService(const String16& name, const sp<IQuarn>& service) {
  return core_->addService(name, service);
}

Status ServiceHost::stopOnSignals(std::initializer_list<int> signals) {
  return core_->stopOnSignals(signals);
}

Status ServiceHost::run() { return core_->run(); }

void ServiceHost::requestStop() const { core_->requestStop(); }

}  // namespace tessil
