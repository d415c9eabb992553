#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/ipc/quarn.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/poller.h"

namespace tessil {

/// Hosts services in this process: registers them under names over its own connection to the service manager
/// and serves the connections that the manager brokers to this process, one per client, all from one thread
/// (the one that calls run). Every transaction goes to the registered object its target names, the
/// descriptor query included; a LocalService answers the descriptor query itself. A target this host never
/// gave out is answered with STATUS_DEAD_OBJECT. The names live as long as the host's connection to the manager; when
/// that connection ends, the host keeps serving its clients, connects again as soon as a manager answers at
/// the same address and registers its names there anew.
class ServiceHost {
 public:
  /// A client's requests are left unread while this many bytes of its replies wait to be written.
  static constexpr size_t kReplyBacklogBytes = 2 * kMaxParcelSize;
  /// The first wait before connecting again to a manager that went away; it doubles after each failure ...
  static constexpr long long kFirstReconnectMilliseconds = 20;
  /// ... up to this.
  static constexpr long long kLastReconnectMilliseconds = 500;

  /// Connects to the service manager at the platform's address (serviceManagerAddress()).
  static Status connect(std::unique_ptr<ServiceHost>* host);
  /// Connects to the service manager at `address` (connectToServiceManagerSocket): STATUS_NO_SERVICE_MANAGER
  /// when nothing answers there, STATUS_UNTRUSTED_PEER or STATUS_UNSAFE_FOLDER when it is not to be trusted.
  static Status connect(const std::string& address, std::unique_ptr<ServiceHost>* host);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  /// Registers `service` under `name`, waiting for the manager's answer: STATUS_ALREADY_EXISTS while another
  /// connection holds the name, STATUS_BAD_VALUE for a null service or an empty or too long name, a transport
  /// status when the manager cannot be reached. One object may be registered under several names.
  Status addService(const String16& name, const sp<IQuarn>& service);

  /// Makes run() return STATUS_OK when one of the signals arrives; blocks them in the calling thread.
  Status stopOnSignals(std::initializer_list<int> signals);
  /// Serves until requestStop() or a watched signal (STATUS_OK). A manager that goes away or breaks the
  /// protocol is reconnected to, first after kFirstReconnectMilliseconds, then at most every
  /// kLastReconnectMilliseconds.
  Status run();
  /// Makes run() return; callable from any thread and from a signal handler.
  void requestStop() const { loop_.waker->wake(); }

 private:
  // A connection from one client, over which it calls any of this process's services by handle.
  struct Client {
    explicit Client(UniqueFd socket) : channel(std::move(socket)) {}
    Channel channel;
    uint32_t events = 0;
  };

  ServiceHost() = default;
  static Status onManagerFrame(void* host, Frame& frame);
  Status attachClient(Frame& frame);
  Status serveManager();
  void serveClient(uint64_t id, uint32_t events);
  // Handles the frames decoded so far while the client's replies fit; false when the client was closed.
  bool handleFrames(uint64_t id, Client& client);
  void closeClient(uint64_t id);
  Status registerName(const String16& name, uint32_t handle);
  void loseManager();
  // Connects to the manager again and registers every name anew; on failure schedules the next try.
  void reconnect();

  std::unique_ptr<Channel> manager_;
  EventLoopControls loop_;
  std::vector<sp<IQuarn>> services_;
  struct Registration {
    String16 name;
    uint32_t handle;
  };
  std::vector<Registration> registrations_;
  std::string address_;
  long long reconnectDelay_ = kFirstReconnectMilliseconds;
  Deadline reconnectAt_ = Deadline::never();
  uint64_t nextId_ = 16;
  std::unordered_map<uint64_t, std::unique_ptr<Client>> clients_;
};

}  // namespace tessil
