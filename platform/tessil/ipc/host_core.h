#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/quarn.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/connection_server.h"

namespace tessil {

/// The serving core of a process that hosts objects: serves the connections that the manager brokers to it,
/// holds its connection to the manager and its registrations. ServiceHost is its public face and says what it
/// promises.
class HostCore : private ConnectionServer::Owner {
 public:
  /// A client's requests are left unread while this many bytes of its replies wait to be written.
  static constexpr size_t kReplyBacklogBytes = 2 * kMaxParcelSize;
  /// The first wait before connecting again to a manager that went away; it doubles after each failure ...
  static constexpr long long kFirstReconnectMilliseconds = 20;
  /// ... up to this, which is also how often a name that another process holds is asked for again.
  static constexpr long long kLastReconnectMilliseconds = 500;

  /// The limits its clients are served with.
  static ConnectionServer::Limits defaultLimits();
  /// The first of the tokens under which the serving core watches connections for death notices.
  static constexpr uint64_t kFirstDeathToken = 16;

  /// Connects to the service manager at `address`, serving clients with `limits`.
  [[nodiscard]] static Status connect(const std::string& address, const ConnectionServer::Limits& limits,
                                      std::unique_ptr<HostCore>* host);
  /// Connects to the manager at `address` as a process that serves the objects it passes (see ObjectRuntime):
  /// the manager brokers clients to it and gives it its process id, stored in `process`. After a reconnect
  /// the new id goes to ObjectRuntime::setOwnProcess.
  [[nodiscard]] static Status serveObjects(const std::string& address, std::unique_ptr<HostCore>* host,
                                           uint64_t* process);
  ~HostCore() override;
  HostCore(const HostCore&) = delete;
  HostCore& operator=(const HostCore&) = delete;

  // What the ServiceHost functions of the same names do.
  [[nodiscard]] Status addService(const String16& name, const sp<IQuarn>& service);
  [[nodiscard]] Status stopOnSignals(std::initializer_list<int> signals) {
    return server_->stopOnSignals(signals);
  }
  [[nodiscard]] Status run();
  void requestStop() const { server_->requestStop(); }
  /// Watches `fd` for a hang-up under `token` (a death token); callable from any thread.
  [[nodiscard]] Status watchForHangUp(int fd, uint64_t token) {
    return server_->watch(fd, EPOLLRDHUP, token);
  }
  /// Stops watching `fd`; callable from any thread.
  void unwatch(int fd) { server_->unwatch(fd); }

 private:
  enum class State { kWanted, kAsked, kHeld };
  struct Registration {
    String16 name;
    uint32_t handle;
    State state;
    // The manager's answer to the last request for it.
    Status answer;
  };

  HostCore() = default;
  [[nodiscard]] Status handleRequest(uint64_t id, Frame& request, Parcel* reply,
                                     std::vector<UniqueFd>* replyDescriptors) override;
  // Sends what is queued for the manager and handles what it sends, before run() serves, until `answered`
  // holds or a transaction's deadline passes.
  [[nodiscard]] Status awaitManager(const std::function<bool()>& answered);
  // Queues the request that makes the manager connection a serving one.
  [[nodiscard]] Status askToServe();
  void connectionClosed(uint64_t id) override { callers_.erase(id); }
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
  // Who is at the other end of each connection the manager brokered, keyed by its connection id.
  std::unordered_map<uint64_t, CallerIdentity> callers_;
  uint32_t managerEvents_ = 0;
  std::string address_;
  // The registered objects, kept alive here: the ObjectRuntime's entries are weak.
  std::vector<sp<IQuarn>> services_;
  // Whether this core serves the objects the process passes, and asks the manager for that on each connect.
  bool servesObjects_ = false;
  // The id the manager gave this core's connection when it serves objects; 0 until then.
  uint64_t ownProcess_ = 0;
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
