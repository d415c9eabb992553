#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tessil/ipc/service_directory.h"
#include "tessil/transport/channel.h"

namespace tessil {

/// The service manager in its own process, reached over a connection to its socket. Each call is one or more
/// transactions with a deadline; once a call fails at the transport, the connection is given up and every
/// later call finds nothing.
class ServiceManagerClient : public IServiceDirectory {
 public:
  /// Connects to the manager at `address`; null when nothing answers there within the descriptor query's
  /// deadline (a manager that is frozen counts as none).
  static sp<ServiceManagerClient> connect(const std::string& address);

  /// A connection to the named service, brokered by the manager; null for an unknown name or a failure.
  sp<IQuarn> findService(const String16& name) override;
  /// All names, sorted by UTF-16 units, gathered page by page; empty on a failure.
  Vector<String16> listServiceNames() override;

 private:
  explicit ServiceManagerClient(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // One transaction with the manager; the transport's status, the manager's in reply->first.
  Status call(uint32_t operation, const Parcel& request, Frame* reply);

  std::mutex lock_;
  std::unique_ptr<Channel> channel_;
};

/// Connects to the service manager at the platform's address (serviceManagerAddress()); null when none
/// answers. This is the connector that defaultServiceManager() uses unless another one is installed.
sp<IServiceDirectory> connectToServiceManager();

}  // namespace tessil
