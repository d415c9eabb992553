#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/process_connection.h"
#include "tessil/ipc/service_directory.h"
#include "tessil/transport/multiplexed_channel.h"

namespace tessil {

/// The service manager in its own process, reached over a connection to its socket. Each call is one or more
/// transactions with a deadline; once a call fails at the transport, the connection is given up and every
/// later call finds nothing (isConnected tells that apart from what the manager answers). Any number of
/// threads may call at once: none waits for another's exchange with the manager, only for the manager's
/// answers, which come in turn.
class ServiceManagerClient : public IServiceDirectory {
 public:
  /// Connects to the manager at `address`; null when nothing answers there within the descriptor query's
  /// deadline (a manager that is frozen counts as none) or when connectClientToServiceManager refuses it.
  [[nodiscard]] static sp<ServiceManagerClient> connect(const std::string& address);
  /// The same, with the reason when it fails: STATUS_NO_SERVICE_MANAGER when nothing listens,
  /// STATUS_UNTRUSTED_PEER when what listens is neither this user nor the superuser (see
  /// connectClientToServiceManager), STATUS_TIMED_OUT when the manager does not answer.
  [[nodiscard]] static Status connect(const std::string& address, sp<ServiceManagerClient>* client);
  /// The same, with the manager's answer awaited when `answer` says. With kWithFirstRequest only the checks
  /// of connectClientToServiceManager are made here: the ping goes out with the first request, in the same
  /// write, and a manager that does not answer it within the descriptor query's deadline fails that request
  /// and every later one, and awaitAnswer tells why.
  [[nodiscard]] static Status connect(const std::string& address, ManagerAnswer answer,
                                      sp<ServiceManagerClient>* client);

  /// STATUS_OK once the manager has answered the ping, which this sends and waits for if no request has yet;
  /// otherwise the status of its failure, STATUS_TIMED_OUT for a manager that said nothing.
  [[nodiscard]] Status awaitAnswer() override;

  /// The named service, reached over this client's connection to its process (brokered by the manager the
  /// first time); null for an unknown name or a failure.
  [[nodiscard]] sp<IQuarn> findService(const String16& name) override;
  /// Looks the name up until it is registered. While it is not, waits on a connection of its own to the
  /// manager, which is closed at the deadline and so drops the wait; the client's other calls go on
  /// meanwhile.
  [[nodiscard]] Status waitForService(const String16& name, long long timeoutMilliseconds,
                                      sp<IQuarn>* service) override;
  /// The connection to the process the manager knows by `process` (from a find, or a process that serves
  /// objects): the one this client holds unless it has closed, else a new one brokered by the manager.
  /// STATUS_DEAD_OBJECT when the manager knows no such process alive, or the transport's or the manager's
  /// status.
  [[nodiscard]] Status reachProcess(uint64_t process, sp<ProcessConnection>* connection);
  /// Whether the connection to the manager is still sound. False once a call failed at the transport (the
  /// manager went away, hung up, or broke the stream): its status, often STATUS_DEAD_OBJECT, was then no
  /// answer of the manager's, and only a new client reaches a manager again.
  bool isConnected() const { return !manager_.isClosed(); }
  /// The most names a listing takes: more than two users' budgets (kNameBytesPerUser) could hold.
  static constexpr size_t kMaxListedNames = 512 * 1024;
  /// The most pages a listing asks for: far more than the most names of a manager fill.
  static constexpr size_t kMaxListPages = 16 * 1024;

  /// All names, sorted by UTF-16 units, gathered page by page; empty on a failure.
  Vector<String16> listServiceNames() override;
  /// All names, sorted by UTF-16 units, gathered page by page. On a failure `names` is empty and the status
  /// tells why: the transport's, the manager's, STATUS_BAD_MESSAGE for a page that readListReply refuses, or
  /// STATUS_MESSAGE_TOO_LARGE past kMaxListedNames names or kMaxListPages pages.
  [[nodiscard]] Status listServiceNames(Vector<String16>* names);

 private:
  ServiceManagerClient(std::string address, UniqueFd connection)
      : address_(std::move(address)),
        manager_(std::move(connection), Channel::DescriptorPolicy::kConnectionsOnly) {}
  // One transaction with the manager, answered by `deadline`; the transport's status, the manager's in
  // reply->status.
  [[nodiscard]] Status call(uint32_t operation, const Parcel& request, Frame* reply, Deadline deadline);
  // One transaction with the manager; the transport's status or else the manager's, and on STATUS_OK the
  // reply parcel and the descriptor that came with it, when one is asked for.
  [[nodiscard]] Status ask(uint32_t operation, const Parcel& request, Parcel* reply,
                           UniqueFd* descriptor = nullptr);
  // findService with the reason for a failure: STATUS_NAME_NOT_FOUND when the name is not registered.
  [[nodiscard]] Status lookUp(const String16& name, sp<IQuarn>* service);
  // One wait request on a connection of its own, answered by `deadline`.
  [[nodiscard]] Status awaitRegistration(const String16& name, Deadline deadline);
  // One reach request; on STATUS_OK the connection if one came.
  [[nodiscard]] Status reach(uint64_t process, int32_t flags, UniqueFd* connection);
  // One find request; on STATUS_OK the service's process, its handle and the connection if one came.
  [[nodiscard]] Status find(const String16& name, int32_t flags, FindReply* found, UniqueFd* connection);
  // Asks for the page after the last of `names` and appends it to them.
  [[nodiscard]] Status listPage(Vector<String16>* names, bool* more);
  // The connection held to `process` unless a failure has closed it; `lost` tells whether one was held and
  // has closed.
  sp<ProcessConnection> heldConnection(uint64_t process, bool* lost);
  // Keeps a new connection to `process`, first dropping those that have closed.
  [[nodiscard]] sp<ProcessConnection> keepConnection(uint64_t process, UniqueFd socket);

  // Where the manager was reached, for connections of the client's own.
  const std::string address_;
  // Guards pingOwed_, answerKnown_ and answer_, only ever for steps that do not wait.
  std::mutex answerLock_;
  // Signalled when the ping's answer is known, for the threads that came while another one waited for it.
  std::condition_variable answerSettled_;
  // The sequence number of the ping posted at the connection and not yet awaited, if one is.
  std::optional<uint32_t> pingOwed_;
  // Whether the ping has been answered or has failed, and how: STATUS_OK, or the failure that closed the
  // connection.
  bool answerKnown_ = false;
  Status answer_ = STATUS_OK;
  // Closed at the first failure of a call; a reply then late, or half a request, leaves nothing to trust.
  MultiplexedChannel manager_;
  // Guards processes_, only ever for steps that do not wait.
  std::mutex processesLock_;
  // The connections to the processes whose services were found, by the manager's id of each process.
  std::unordered_map<uint64_t, sp<ProcessConnection>> processes_;
};

/// Connects to the service manager at the platform's address (serviceManagerAddress()); null when none
/// answers. This is the connector that defaultServiceManager() uses unless another one is installed.
[[nodiscard]] sp<IServiceDirectory> connectToServiceManager();

}  // namespace tessil
