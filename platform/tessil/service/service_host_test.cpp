/*
 * Tests a ServiceHost against a service manager played by hand over a Unix listener in a temporary
 * folder. The fixture accepts the host's connection and answers its first request. It answers
 * registrations on a helper thread while the host blocks, and it brokers client connections by
 * sending one end of a socket pair in a connect frame. The tests cover descriptors and codes,
 * handler exceptions and oversized replies, one-way calls, refused names and unknown handles, and
 * reconnection to new managers. They also cover caller context and deferred replies, and death
 * notices asked for during a callback.
 */
#include "tessil/service/service_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/remote_quarn.h"
#include "tessil/ipc/transaction_deadline.h"
#include "tessil/parcel/service_error.h"
#include "tessil/transport/listener.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/temporary_folder.h"

namespace tessil {
namespace {

// Milliseconds that each step on the manager's side waits for the host before failing.
constexpr long long kPatience = 20000;

// Plays the service manager by hand: accepts the host's connection, answers its registrations, and brokers
// connections to the services it registered.
class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TemporaryFolder::create("tessil-host-test", &folder_), STATUS_OK);
    ASSERT_EQ(UnixListener::open(folder_->path() + "/servicemanager", &listener_), STATUS_OK);
    // connect has returned before the manager side accepts or answers anything, so starting the
    // runtime does not wait for the serve reply; answerServeRequest answers it afterwards.
    ASSERT_EQ(ServiceHost::connect(listener_->path(), &host_), STATUS_OK);
    UniqueFd accepted;
    ASSERT_EQ(waitForEvents(listener_->fd(), POLLIN, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    ASSERT_EQ(listener_->accept(&accepted), STATUS_OK);
    manager_ = std::make_unique<Channel>(std::move(accepted));
    answerServeRequest();
  }
  void TearDown() override {
    // The serving thread is joined before host_ is reset, so run never outlives the host whose
    // stopper it reads.
    stopServing();
    host_.reset();
    listener_.reset();
  }

  // Answers the request for the process's id that a host sends first on every connection to its manager.
  void answerServeRequest() {
    Frame request;
    ASSERT_EQ(manager_->receiveFrame(&request, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    ASSERT_EQ(request.code, MANAGER_SERVE_OBJECTS);
    Parcel reply;
    // Each connection gets an id one greater than the last, so a host that reconnects sees a new
    // id every time.
    ASSERT_EQ(writeServeReply({0x8000000000000400 + ++idsGiven_}, &reply), STATUS_OK);
    ASSERT_EQ(
        manager_->queueFrame(FrameKind::kReply, STATUS_OK, request.sequence, reply.data(), reply.dataSize()),
        STATUS_OK);
    ASSERT_EQ(manager_->sendAll(Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  }

  // Takes the host's next registration request and answers it, unless told not to.
  RegisterRequest takeRegistration(std::optional<Status> answer) {
    RegisterRequest registration;
    Frame request;
    // EXPECT rather than ASSERT because this function returns a value and runs on a helper thread.
    EXPECT_EQ(manager_->receiveFrame(&request, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    EXPECT_EQ(request.code, MANAGER_REGISTER_SERVICE);
    Parcel parcel;
    parcel.setData(std::move(request.payload));
    EXPECT_EQ(readRegisterRequest(parcel, &registration), STATUS_OK);
    // Without an answer the request stays pending, as with a manager that never replies.
    if (answer) {
      // The answer travels as the reply frame's status field, with no payload.
      EXPECT_EQ(manager_->queueFrame(FrameKind::kReply, static_cast<uint32_t>(*answer), request.sequence,
                                     nullptr, 0),
                STATUS_OK);
      EXPECT_EQ(manager_->sendAll(Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    }
    return registration;
  }

  // Registers on the host's side while this side answers the one request that makes.
  Status addService(const String16& name, sp<IQuarn> service, Status answer = STATUS_OK) {
    // The manager side needs its own thread because host_->addService blocks until the answer
    // arrives. The handle the host chose is kept under the name for later connections, whether or
    // not the name was refused.
    std::thread answering([&] {
      const RegisterRequest registration = takeRegistration(answer);
      EXPECT_EQ(registration.name, name);
      handles_[name.toUtf8()] = registration.handle;
    });
    const Status status = host_->addService(name, service);
    // Joined before returning, so handles_ is written before any caller reads it.
    answering.join();
    return status;
  }

  void startServing() {
    // served_ keeps run's result for the thread that joins.
    serving_ = std::thread([this] { served_ = host_->run(); });
  }
  void stopServing() {
    if (!serving_.joinable()) return;
    // Nothing else makes run return here, since the fixture watches no signals; joining without
    // this would wait forever.
    host_->requestStop();
    serving_.join();
  }

  // A new connection to the host's process, as the manager would broker it.
  sp<ProcessConnection> connectToProcess() {
    // One end of a new socket pair goes to the host in a kConnect frame with this process's pid,
    // uid and gid as the caller, as a manager brokers a client. The other end becomes the client's
    // ProcessConnection.
    UniqueFd clientEnd, serviceEnd;
    EXPECT_EQ(makeSocketPair(&clientEnd, &serviceEnd), STATUS_OK);
    std::vector<UniqueFd> connection;
    connection.push_back(std::move(serviceEnd));
    std::vector<uint8_t> caller;
    writeConnectPayload({::getpid(), ::getuid(), ::getgid()}, &caller);
    EXPECT_EQ(
        manager_->queueFrame(FrameKind::kConnect, 0, 0, caller.data(), caller.size(), std::move(connection)),
        STATUS_OK);
    EXPECT_EQ(manager_->sendAll(Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    return sp<ProcessConnection>::make(std::move(clientEnd));
  }
  // The service registered under `name`, over a new connection.
  sp<IQuarn> connectTo(const std::string& name) { return connectToHandle(handles_.at(name)); }
  // Each call makes a new connection to the host's process, through whichever manager channel is
  // current.
  sp<IQuarn> connectToHandle(uint32_t handle) {
    return sp<IQuarn>(new RemoteQuarn(connectToProcess(), handle));
  }

  std::unique_ptr<TemporaryFolder> folder_;
  std::unique_ptr<UnixListener> listener_;
  std::unique_ptr<ServiceHost> host_;
  std::unique_ptr<Channel> manager_;
  // The handle the host sent for each name it tried to register, filled by addService.
  std::map<std::string, uint32_t> handles_;
  std::thread serving_;
  Status served_ = STATUS_OK;
  // The ids given to the host so far.
  uint64_t idsGiven_ = 0;
};

// A plain IQuarn, not a LocalService: it refuses the descriptor query and returns STATUS_OK with
// an empty reply for every other code.
class FailingDescriptorService : public IQuarn {
 public:
  Status sendTransaction(uint32_t code, const Parcel&, Parcel*, uint32_t) override {
    return code == DESCRIPTOR_QUERY_CODE ? STATUS_PERMISSION_DENIED : STATUS_OK;
  }
};

// Sends the descriptor query and reads the reply as a string; an empty reply reads as an empty
// String16.
String16 descriptorOf(const sp<IQuarn>& service, Status* status) {
  Parcel request, reply;
  *status = service->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0);
  return reply.readString16();
}

// Registers 50 LocalServices and one plain IQuarn. Over a single connection it checks that sampled
// services answer the descriptor query and run their handlers, and that the plain object's own
// refusal of the query reaches the client as its status.
TEST_F(ServiceHostTest, ServesEveryRegisteredServiceAndItsDescriptor) {
  for (int i = 0; i < 50; ++i) {
    const std::string name = "service" + std::to_string(i);
    ASSERT_EQ(addService(String16(name.c_str()),
                         sp<LocalService>::make(String16(("x.I" + name).c_str()),
                                                [i](uint32_t code, const Parcel& request, Parcel* reply) {
                                                  reply->writeInt32(i);
                                                  reply->writeInt32(request.readInt32() * 2);
                                                  // Returning the code as the status shows that the
                                                  // handler's status travels back: code 3 yields 3.
                                                  return static_cast<Status>(code);
                                                })),
              STATUS_OK);
  }
  ASSERT_EQ(addService(String16("failing"), sp<IQuarn>(new FailingDescriptorService())), STATUS_OK);
  startServing();
  // One connection reaches every service of the process.
  const sp<ProcessConnection> connection = connectToProcess();
  // Samples every seventh service: 0, 7, 14, 21, 28, 35, 42 and 49.
  for (int i = 0; i < 50; i += 7) {
    const std::string name = "service" + std::to_string(i);
    sp<IQuarn> service = sp<IQuarn>(new RemoteQuarn(connection, handles_.at(name)));
    Status status;
    EXPECT_EQ(descriptorOf(service, &status), String16(("x.I" + name).c_str()));
    EXPECT_EQ(status, STATUS_OK);
    Parcel request, reply;
    request.writeInt32(21);
    // The second word is 21 doubled, 42, after the service's own index.
    EXPECT_EQ(service->sendTransaction(3, request, &reply, 0), 3);
    EXPECT_EQ(reply.readInt32(), i);
    EXPECT_EQ(reply.readInt32(), 42);
  }
  Status status;
  EXPECT_EQ(descriptorOf(connectTo("failing"), &status), String16());
  EXPECT_EQ(status, STATUS_PERMISSION_DENIED);
}

// Each case shows how the serving side turns a handler's outcome into the client's status and
// reply size. Thrown exceptions become statuses with empty replies, an oversized reply becomes
// STATUS_MESSAGE_TOO_LARGE with nothing sent, and a plain reply arrives as its 4 bytes.
TEST_F(ServiceHostTest, WhatAHandlerThrowsOrOvergrowsBecomesAStatus) {
  const sp<LocalService> service = sp<LocalService>::make(
      String16("x.IFaulty"), [](uint32_t code, const Parcel&, Parcel* reply) -> Status {
        switch (code) {
          case 1:
            throw std::bad_alloc();
          case 2:
            throw std::runtime_error("no");
          case 3: {
            // Four bytes past kMaxParcelSize, so the reply is over the limit.
            std::vector<uint8_t> huge(kMaxParcelSize + 4, 1);
            reply->setData(huge.data(), huge.size());
            return STATUS_OK;
          }
          case 5:
            return writeServiceError(reply, 1, "too many") == STATUS_OK ? STATUS_SERVICE_ERROR
                                                                        : STATUS_BAD_VALUE;
          default:
            reply->writeInt32(static_cast<int32_t>(code));
            return STATUS_OK;
        }
      });
  ASSERT_EQ(addService(String16("faulty"), service), STATUS_OK);
  startServing();
  sp<IQuarn> remote = connectTo("faulty");
  const struct {
    uint32_t code;
    Status expected;
    size_t replySize;
  } cases[] = {{1, STATUS_NO_MEMORY, 0},
               {2, STATUS_INVALID_OPERATION, 0},
               {3, STATUS_MESSAGE_TOO_LARGE, 0},
               {4, STATUS_OK, 4},
               {5, STATUS_SERVICE_ERROR, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Parcel request, reply;
    EXPECT_EQ(remote->sendTransaction(c.code, request, &reply, 0), c.expected);
    EXPECT_EQ(reply.dataSize(), c.replySize);
    CallError error;  // what the handler wrote travels untouched
    if (c.code == 5) {
      EXPECT_EQ(readServiceError(reply, &error), STATUS_OK);
      EXPECT_EQ(std::to_string(error.code) + " " + error.message, "1 too many");
    }
  }
}

// The two one-way calls ask for no reply. The final normal call, on the same connection, reads 3
// only if both earlier calls already ran.
TEST_F(ServiceHostTest, OneWayCallsRunWithoutAReply) {
  int calls = 0;
  ASSERT_EQ(addService(String16("counter"),
                       sp<LocalService>::make(String16("x.ICounter"),
                                              [&calls](uint32_t, const Parcel&, Parcel* reply) {
                                                reply->writeInt32(++calls);
                                                return STATUS_OK;
                                              })),
            STATUS_OK);
  startServing();
  sp<IQuarn> remote = connectTo("counter");
  Parcel request, reply;
  EXPECT_EQ(remote->sendTransaction(1, request, nullptr, FLAG_ONE_WAY), STATUS_OK);
  EXPECT_EQ(remote->sendTransaction(1, request, nullptr, FLAG_ONE_WAY), STATUS_OK);
  // Calls on one connection are handled in order, so the third sees the two before it.
  EXPECT_EQ(remote->sendTransaction(1, request, &reply, 0), STATUS_OK);
  EXPECT_EQ(reply.readInt32(), 3);
}

TEST_F(ServiceHostTest, RefusedRegistrationsAndUnknownHandles) {
  const sp<LocalService> service =
      sp<LocalService>::make(String16("x.I"), [](uint32_t, const Parcel&, Parcel*) { return STATUS_OK; });
  // These three fail with STATUS_BAD_VALUE without a request to the manager; otherwise the later
  // registrations would receive them. That is why they call host_->addService with no answering
  // thread.
  EXPECT_EQ(host_->addService(String16("x"), nullptr), STATUS_BAD_VALUE);
  EXPECT_EQ(host_->addService(String16(), service), STATUS_BAD_VALUE);
  EXPECT_EQ(host_->addService(String16(std::u16string(kMaxServiceNameLength + 1, u'n')), service),
            STATUS_BAD_VALUE);
  // The manager refuses the name, and the host passes that status through to its caller.
  EXPECT_EQ(addService(String16("taken"), service, STATUS_ALREADY_EXISTS), STATUS_ALREADY_EXISTS);
  EXPECT_EQ(addService(String16("mine"), service), STATUS_OK);
  startServing();
  // A handle never given out names nothing; the connection serves on.
  const sp<ProcessConnection> connection = connectToProcess();
  Parcel request, reply;
  // Handles the host did not hand out here, including the largest 32-bit value, name no object.
  for (uint32_t unknown : {handles_.at("mine") + 1, 0xFFFFFFFFu}) {
    EXPECT_EQ(RemoteQuarn(connection, unknown).sendTransaction(1, request, &reply, 0), STATUS_DEAD_OBJECT);
  }
  EXPECT_EQ(RemoteQuarn(connection, handles_.at("mine")).sendTransaction(1, request, &reply, 0), STATUS_OK);
  EXPECT_FALSE(connection->isClosed(/*askKernel=*/true));
}

// Registering waits on a manager for as long as a transaction may; clients must not. The deadlines are set
// while no thread of the host's runtime reads them.
class PatientHostTest : public ServiceHostTest {
 protected:
  void SetUp() override {
    setenv(kTransactionTimeoutVariable, "60000", 1);
    setenv(kDescriptorQueryTimeoutVariable, "30000", 1);
    ServiceHostTest::SetUp();
  }
  void TearDown() override {
    ServiceHostTest::TearDown();
    unsetenv(kTransactionTimeoutVariable);
    unsetenv(kDescriptorQueryTimeoutVariable);
  }
};

// Walks the host through three new managers. The first never answers, the second answers once and
// goes away, and the third refuses a name twice. The client connection made before serving is
// served throughout, and every new registration carries the handle first given for that name.
TEST_F(PatientHostTest, AfterTheManagerGoesClientsAreStillServedAndTheNamesComeBackByThemselves) {
  const auto none = [](uint32_t, const Parcel&, Parcel*) { return STATUS_OK; };
  ASSERT_EQ(addService(String16("kept"), sp<LocalService>::make(String16("a.IKept"), none)), STATUS_OK);
  ASSERT_EQ(addService(String16("taken"), sp<LocalService>::make(String16("a.ITaken"), none)), STATUS_OK);
  const sp<IQuarn> earlier = connectTo("kept");
  startServing();
  const auto newManager = [&] {
    // Dropping the manager's channel closes its end, so the manager is gone. The host then
    // connects to the listener again and sends its serve request first.
    manager_.reset();
    UniqueFd accepted;
    ASSERT_EQ(waitForEvents(listener_->fd(), POLLIN, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    ASSERT_EQ(listener_->accept(&accepted), STATUS_OK);
    manager_ = std::make_unique<Channel>(std::move(accepted));
    answerServeRequest();
  };
  // The host's next registration must be for `name`.
  const auto expectRegistration = [&](const char* name, std::optional<Status> answer) {
    const RegisterRequest registration = takeRegistration(answer);
    EXPECT_EQ(registration.name, String16(name));
    EXPECT_EQ(registration.handle, handles_.at(name));
  };
  const auto servesItsClients = [&] {
    Status status;
    EXPECT_EQ(descriptorOf(earlier, &status), String16("a.IKept"));
    EXPECT_EQ(status, STATUS_OK);
  };

  // A manager that takes the registrations and says nothing costs the clients nothing.
  newManager();
  expectRegistration("kept", std::nullopt);
  servesItsClients();
  // One that answers the first registration and then goes leaves no name behind: the next gets them all.
  newManager();
  expectRegistration("kept", STATUS_OK);
  newManager();
  // On each new manager the names come in the order they were first added, "kept" before "taken".
  expectRegistration("kept", STATUS_OK);
  // Another process holds "taken" meanwhile: the host asks for it again until it is free.
  expectRegistration("taken", STATUS_ALREADY_EXISTS);
  servesItsClients();
  expectRegistration("taken", STATUS_ALREADY_EXISTS);
  expectRegistration("taken", STATUS_OK);
  Status status;
  // connectTo brokers through the third manager's channel, and the original handle still reaches
  // the service.
  EXPECT_EQ(descriptorOf(connectTo("taken"), &status), String16("a.ITaken"));
  EXPECT_EQ(status, STATUS_OK);
}

// Code 1 reports the caller's credentials and the call's flags. Code 2 defers the reply and sends
// it from another thread. Code 3 defers it and drops it unsent, which the client sees as
// STATUS_DEAD_OBJECT.
TEST_F(ServiceHostTest, AHandlerKnowsItsCallerAndMayAnswerLaterFromAnyThread) {
  std::mutex lock;
  std::vector<std::thread> senders;
  ASSERT_EQ(
      addService(String16("context"),
                 sp<LocalService>::make(
                     String16("x.IContext"),
                     [&](TransactionContext& context, uint32_t code, const Parcel&, Parcel* reply) -> Status {
                       if (code == 1) {
                         reply->writeInt32(context.caller().pid);
                         reply->writeUint32(context.caller().uid);
                         reply->writeUint32(context.caller().gid);
                         reply->writeUint32(context.flags());
                         return STATUS_OK;
                       }
                       DeferredReply later = context.deferReply();
                       // Only a pending DeferredReply can be sent later; otherwise the call fails
                       // here with STATUS_INVALID_OPERATION.
                       if (!later.pending()) return STATUS_INVALID_OPERATION;
                       // What the handler returns once it has kept the reply goes nowhere.
                       reply->writeInt32(99);
                       if (code == 3) return STATUS_BAD_VALUE;  // dropped unsent
                       // senders grows on a serving thread and is joined on the test thread, so
                       // both sides take the lock.
                       std::lock_guard guard(lock);
                       // The thread owns the moved DeferredReply. A second send on it is refused,
                       // so the reply goes out once.
                       senders.emplace_back([later = std::move(later)]() mutable {
                         Parcel answer;
                         answer.writeInt32(2);
                         EXPECT_EQ(later.send(STATUS_OK, std::move(answer)), STATUS_OK);
                         EXPECT_EQ(later.send(STATUS_OK, Parcel()), STATUS_INVALID_OPERATION);
                       });
                       return STATUS_BAD_VALUE;
                     })),
      STATUS_OK);
  startServing();
  sp<IQuarn> remote = connectTo("context");
  const struct {
    uint32_t code;
    Status expected;
    std::vector<int32_t> words;
  } cases[] = {
      // This process made the connection's socket pair, as a manager would for its client.
      {1, STATUS_OK, {::getpid(), static_cast<int32_t>(::getuid()), static_cast<int32_t>(::getgid()), 0}},
      {2, STATUS_OK, {2}},
      {3, STATUS_DEAD_OBJECT, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Parcel request, reply;
    EXPECT_EQ(remote->sendTransaction(c.code, request, &reply, 0), c.expected);
    // The reply is read as 32-bit words, so an empty reply gives no words.
    std::vector<int32_t> words(reply.dataSize() / 4);
    for (int32_t& word : words) word = reply.readInt32();
    EXPECT_EQ(words, c.words);
  }
  // Taking the lock keeps a serving thread from adding a sender while the senders are joined.
  std::lock_guard guard(lock);
  for (std::thread& sender : senders) sender.join();
}

// Checks that a death notice, and its withdrawal, can be asked for on a service while that service
// is still waiting on a callback to the client. Both must succeed before the outer call returns.
TEST_F(ServiceHostTest, ADeathNoticeAskedForWhileACallIsCalledBackWaitsForNothing) {
  ASSERT_EQ(addService(String16("caller"),
                       sp<LocalService>::make(String16("x.ICaller"),
                                              [](uint32_t, const Parcel& request, Parcel*) -> Status {
                                                sp<IQuarn> object;
                                                // Reads the client's callback object from the
                                                // request and calls it synchronously, so the outer
                                                // transaction stays open during the callback.
                                                Status status = request.readStrongQuarn(&object);
                                                if (status != STATUS_OK || object == nullptr)
                                                  return STATUS_BAD_VALUE;
                                                Parcel call, answer;
                                                return object->sendTransaction(1, call, &answer, 0);
                                              })),
            STATUS_OK);
  startServing();
  const sp<IQuarn> remote = connectTo("caller");
  // Written on a serving thread and read here after the reply, which reaches this thread over a socket.
  std::atomic<Status> noticed = STATUS_UNKNOWN_TRANSACTION, withdrawn = STATUS_UNKNOWN_TRANSACTION;
  // Called back while the call to the service is in flight, it has another thread ask for a death notice on
  // that service, and waits for it.
  const sp<IQuarn> callback =
      sp<LocalService>::make(String16("x.ICallback"), [&](uint32_t, const Parcel&, Parcel*) -> Status {
        // Joining the asking thread holds the callback, and with it the outer call, open until the
        // notice has been asked for and withdrawn.
        std::thread asking([&] {
          uint64_t link = 0;
          noticed = remote->notifyOnDeath([] {}, &link);
          // The notice is withdrawn only when it was granted; otherwise withdrawn stays
          // STATUS_UNKNOWN_TRANSACTION, which shows which step failed.
          if (noticed.load() == STATUS_OK) withdrawn = remote->cancelDeathNotice(link);
        });
        asking.join();
        return STATUS_OK;
      });
  Parcel request, reply;
  // The callback travels in the request as a strong object the service can call.
  ASSERT_EQ(request.writeStrongQuarn(callback), STATUS_OK);
  EXPECT_EQ(remote->sendTransaction(1, request, &reply, 0), STATUS_OK);
  EXPECT_EQ(noticed.load(), STATUS_OK);
  EXPECT_EQ(withdrawn.load(), STATUS_OK);
}

// Nothing listens in a folder that does not exist, so connect fails with STATUS_NO_SERVICE_MANAGER
// and leaves the host pointer empty.
TEST(ServiceHostConnectTest, NoManagerNoHost) {
  std::unique_ptr<ServiceHost> host;
  EXPECT_EQ(ServiceHost::connect("/tmp/tessil-nonexistent-folder/servicemanager", &host),
            STATUS_NO_SERVICE_MANAGER);
  EXPECT_EQ(host, nullptr);
}

}  // namespace
}  // namespace tessil
