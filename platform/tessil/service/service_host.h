#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/ipc/quarn.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/connection_server.h"

namespace tessil {

/// Hosts services in this process: registers them under names over its own connection to the service manager
/// and serves the connections that the manager brokers to this process, one per client, all from one thread
/// (the one that calls run). Every transaction goes to the registered object its target names, the
/// descriptor query included; a LocalService answers the descriptor query itself. A target this host never
/// gave out is answered with STATUS_DEAD_OBJECT. Clients are served with the same limits as the manager's
/// connections (ConnectionServer). The names live as long as the host's connection to the manager; when that
/// connection ends, the host keeps serving its clients, connects again as soon as a manager answers at the
/// same address and registers every name anew, without ever holding up its clients for it. A name that
/// another process holds is asked for again until it is free.
class ServiceHost : private ConnectionServer::Owner {
 public:
  /// A client's requests are left unread while this many bytes of its replies wait to be written.
  static constexpr size_t kReplyBacklogBytes = 2 * kMaxParcelSize;
  /// The first wait before connecting again to a manager that went away; it doubles after each failure ...
  static constexpr long long kFirstReconnectMilliseconds = 20;
  /// ... up to this, which is also how often a name that another process holds is asked for again.
  static constexpr long long kLastReconnectMilliseconds = 500;

  /// The limits its clients are served with.
  static ConnectionServer::Limits defaultLimits();

  /// Connects to the service manager at the platform's address (serviceManagerAddress()).
  [[nodiscard]] static Status connect(std::unique_ptr<ServiceHost>* host);
  /// Connects to the service manager at `address` (connectToServiceManagerSocket): STATUS_NO_SERVICE_MANAGER
  /// when nothing answers there, STATUS_UNTRUSTED_PEER or STATUS_UNSAFE_FOLDER when it is not to be trusted.
  [[nodiscard]] static Status connect(const std::string& address, std::unique_ptr<ServiceHost>* host);
  /// The same, serving clients with other limits.
  [[nodiscard]] static Status connect(const std::string& address, const ConnectionServer::Limits& limits,
                                      std::unique_ptr<ServiceHost>* host);
  ~ServiceHost() override;
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  /// Registers `service` under `name`, waiting for the manager's answer: STATUS_ALREADY_EXISTS while another
  /// connection holds the name, STATUS_BAD_VALUE for a null service or an empty or too long name, a transport
  /// status when the manager cannot be reached. One object may be registered under several names. Call it
  /// before run().
  [[nodiscard]] Status addService(const String16& name, const sp<IQuarn>& service);

  /// Makes run() return STATUS_OK when one of the signals arrives; blocks them in the calling thread.
  [[nodiscard]] Status stopOnSignals(std::initializer_list<int> signals) {
    return server_->stopOnSignals(signals);
  }
  /// Serves until requestStop() or a watched signal (STATUS_OK). A manager that goes away, breaks the
  /// protocol or leaves a registration unanswered for a transaction's deadline is reconnected to, first after
  /// kFirstReconnectMilliseconds, then at most every kLastReconnectMilliseconds.
  [[nodiscard]] Status run();
  /// Makes run() return; callable from any thread and from a signal handler.
  void requestStop() const { server_->requestStop(); }

 private:
  enum class State { kWanted, kAsked, kHeld };
  struct Registration {
    String16 name;
    uint32_t handle;
    State state;
    // The manager's answer to the last request for it.
    Status answer;
  };

  ServiceHost() = default;
  [[nodiscard]] Status handleRequest(uint64_t id, Frame& request, Parcel* reply,
                                     UniqueFd* replyDescriptor) override;
  void connectionClosed(uint64_t) override {}
  void ownEvents(uint64_t token, uint32_t events) override;
  Deadline nextTimer() const override;
  void timerExpired() override;

  [[nodiscard]] Status attachManager(UniqueFd socket);
  // Reads what the manager sent and acts on each frame; a failure loses the manager.
  void serveManager(uint32_t events);
  [[nodiscard]] Status handleManagerFrame(Frame& frame);
  // Asks the manager for every name this host wants and does not hold or wait for.
  [[nodiscard]] Status askForWantedNames();
  [[nodiscard]] Status askForName(size_t index);
  void updateManagerInterest();
  void loseManager();
  // Connects again after the current delay, and doubles it for the time after.
  void scheduleReconnect();
  void reconnect();

  std::unique_ptr<ConnectionServer> server_;
  std::unique_ptr<Channel> manager_;
  uint32_t managerEvents_ = 0;
  std::string address_;
  std::vector<sp<IQuarn>> services_;
  std::vector<Registration> registrations_;
  // The registrations the manager has yet to answer: the sequence number of each request and the index of
  // its registration, in the order they were sent.
  std::deque<std::pair<uint32_t, size_t>> asked_;
  long long reconnectDelay_ = kFirstReconnectMilliseconds;
  Deadline reconnectAt_ = Deadline::never();
  // When names that others held are asked for again.
  Deadline askAgainAt_ = Deadline::never();
  // A manager that has not answered by then is given up.
  Deadline answerBy_ = Deadline::never();
};

}  // namespace tessil
