#include "tessil/servicemanager/service_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/remote_quarn.h"
#include "tessil/ipc/service_manager_client.h"
#include "tessil/ipc/transaction_deadline.h"
#include "tessil/transport/frame_codec.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/temporary_folder.h"
#include "tessil/transport/transaction_exchange.h"

namespace tessil {
namespace {

constexpr long long kPatience = 20000;

Parcel firstPageRequest() {
  Parcel request;
  EXPECT_EQ(writeListRequest({}, &request), STATUS_OK);
  return request;
}

// A whole transaction frame asking for the first page of the list.
std::vector<uint8_t> firstPageFrame() {
  return encodeManagerRequest(MANAGER_LIST_SERVICES, firstPageRequest());
}

// A connect frame names its client as the kernel told the manager: here, this very process.
void expectCallerIsThisProcess(const Frame& connect) {
  CallerIdentity caller;
  ASSERT_EQ(readConnectPayload(connect.payload.data(), connect.payload.size(), &caller), STATUS_OK);
  EXPECT_TRUE(caller.pid == ::getpid() && caller.uid == ::getuid() && caller.gid == ::getgid());
}

// A daemon serving from its own thread at an address in a fresh folder.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TemporaryFolder::create("tessil-manager-test", &folder_), STATUS_OK);
    address_ = folder_->path() + "/servicemanager";
    ASSERT_EQ(ServiceManager::open(address_, limits_, &manager_), STATUS_OK);
    thread_ = std::thread([this] { EXPECT_EQ(manager_->run(), STATUS_OK); });
  }
  void TearDown() override {
    manager_->requestStop();
    thread_.join();
    manager_.reset();
  }

  // A connection that speaks the manager's protocol by hand, as a service's process does.
  std::unique_ptr<Channel> connectRaw() {
    UniqueFd socket;
    EXPECT_EQ(connectUnixSocket(address_, Deadline::afterMilliseconds(kPatience), &socket), STATUS_OK);
    return std::make_unique<Channel>(std::move(socket), Channel::DescriptorPolicy::kConnectionsOnly);
  }

  Status call(Channel& channel, uint32_t operation, const Parcel& request, Frame* reply) {
    const Status status = exchangeTransaction(channel, operation, 0, request.data(), request.dataSize(),
                                              Deadline::afterMilliseconds(kPatience), reply);
    return status != STATUS_OK ? status : reply->status;
  }

  // A process that registered "a" (handle 1) and "b" (handle 2), a client that found "a", and the process's
  // end of the connection the manager brokered for it.
  struct FoundFirst {
    std::unique_ptr<Channel> host;
    sp<ServiceManagerClient> directory;
    sp<IQuarn> first;
    UniqueFd serviceEnd;
  };
  void findFirst(FoundFirst* found) {
    found->host = connectRaw();
    ASSERT_EQ(registerName(*found->host, String16("a"), 1), STATUS_OK);
    ASSERT_EQ(registerName(*found->host, String16("b"), 2), STATUS_OK);
    found->directory = client();
    found->first = found->directory->findService(String16("a"));
    ASSERT_NE(found->first, nullptr);
    Frame connect;
    ASSERT_EQ(found->host->receiveFrame(&connect, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    ASSERT_EQ(connect.descriptors.size(), 1u);
    found->serviceEnd = std::move(connect.descriptors.front());
  }

  Status registerName(Channel& channel, const String16& name, uint32_t handle) {
    Parcel request;
    EXPECT_EQ(writeRegisterRequest({name, handle}, &request), STATUS_OK);
    Frame reply;
    return call(channel, MANAGER_REGISTER_SERVICE, request, &reply);
  }

  // A find request by hand; on STATUS_OK the process and handle of the reply, and its descriptor if any.
  struct Found {
    uint64_t process = 0;
    uint32_t handle = 0;
    UniqueFd connection;
  };
  Status find(Channel& channel, const String16& name, int32_t flags, Found* found) {
    Parcel request;
    EXPECT_EQ(writeFindRequest({name, flags}, &request), STATUS_OK);
    Frame frame;
    const Status status = call(channel, MANAGER_FIND_SERVICE, request, &frame);
    if (status != STATUS_OK) return status;
    Parcel reply(frame.payload.data(), frame.payload.size());
    FindReply decoded;
    EXPECT_EQ(readFindReply(reply, &decoded), STATUS_OK);
    EXPECT_EQ(reply.dataAvailable(), 0u);
    found->process = decoded.process;
    found->handle = decoded.handle;
    EXPECT_LE(frame.descriptors.size(), 1u);
    if (!frame.descriptors.empty()) found->connection = std::move(frame.descriptors.front());
    return STATUS_OK;
  }

  sp<ServiceManagerClient> client() {
    sp<ServiceManagerClient> connected = ServiceManagerClient::connect(address_);
    EXPECT_NE(connected, nullptr);
    return connected;
  }

  ServiceManager::Limits limits_;
  std::unique_ptr<TemporaryFolder> folder_;
  std::string address_;
  std::unique_ptr<ServiceManager> manager_;
  std::thread thread_;
};

TEST_F(ServiceManagerTest, NamesAreAnyUnitsUpToTheLimitAndListSortedByUnits) {
  std::unique_ptr<Channel> host = connectRaw();
  const struct {
    const char* name;
    String16 serviceName;
    Status expected;
  } cases[] = {
      {"ascii", String16("b"), STATUS_OK},
      {"upper case sorts first", String16("B"), STATUS_OK},
      {"non-ascii", String16(u"\u0100x"), STATUS_OK},
      {"a zero unit inside", String16(std::u16string_view(u"a\0b", 3)), STATUS_OK},
      {"surrogate units", String16(u"\U0001F600"), STATUS_OK},
      {"the longest", String16(std::u16string(kMaxServiceNameLength, u'z')), STATUS_OK},
      {"one unit too long", String16(std::u16string(kMaxServiceNameLength + 1, u'z')), STATUS_BAD_VALUE},
      {"empty", String16(), STATUS_BAD_VALUE},
      {"taken by this very connection", String16("b"), STATUS_ALREADY_EXISTS},
  };
  std::vector<String16> registered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registerName(*host, c.serviceName, 7), c.expected);
    if (c.expected == STATUS_OK) registered.push_back(c.serviceName);
  }
  std::sort(registered.begin(), registered.end());
  sp<ServiceManagerClient> directory = client();
  EXPECT_EQ(directory->listServiceNames(), registered);
  for (const String16& name : registered) EXPECT_NE(directory->findService(name), nullptr);
  EXPECT_EQ(directory->findService(String16("nobody")), nullptr);
  EXPECT_EQ(directory->findService(String16()), nullptr);
}

TEST_F(ServiceManagerTest, AClientGetsOneConnectionPerProcessAndANewOneOnlyWhenItAsks) {
  std::unique_ptr<Channel> host = connectRaw();
  ASSERT_EQ(registerName(*host, String16("a"), 41), STATUS_OK);
  ASSERT_EQ(registerName(*host, String16("b"), 42), STATUS_OK);
  std::unique_ptr<Channel> otherHost = connectRaw();
  ASSERT_EQ(registerName(*otherHost, String16("c"), 7), STATUS_OK);
  std::unique_ptr<Channel> asker = connectRaw();
  std::unique_ptr<Channel> secondAsker = connectRaw();
  std::unique_ptr<Channel> thirdAsker = connectRaw();

  const struct {
    const char* name;
    Channel* asker;
    const char* service;
    int32_t flags;
    uint32_t handle;
    bool brokered;
    bool oneWay = false;
  } cases[] = {
      {"the first lookup in a process", asker.get(), "a", 0, 41, true},
      {"its other service", asker.get(), "b", 0, 42, false},
      {"the same service again", asker.get(), "a", 0, 41, false},
      {"another process", asker.get(), "c", 0, 7, true},
      {"a new connection asked for", asker.get(), "b", kFindWantsNewConnection, 42, true},
      {"unknown flags are ignored", asker.get(), "b", 0x100, 42, false},
      {"another client", secondAsker.get(), "b", 0, 42, true},
      // A lookup that wants no answer could not hand over a connection, so it must not make one.
      {"a lookup sent one way", thirdAsker.get(), "a", 0, 41, false, true},
      {"a lookup after one sent one way", thirdAsker.get(), "a", 0, 41, true},
  };
  uint64_t firstProcess = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.oneWay) {
      Parcel request;
      ASSERT_EQ(writeFindRequest({String16(c.service), c.flags}, &request), STATUS_OK);
      Frame none;
      ASSERT_EQ(exchangeTransaction(*c.asker, MANAGER_FIND_SERVICE, kFrameFlagOneWay, request.data(),
                                    request.dataSize(), Deadline::afterMilliseconds(kPatience), &none),
                STATUS_OK);
      continue;
    }
    Found found;
    ASSERT_EQ(find(*c.asker, String16(c.service), c.flags, &found), STATUS_OK);
    EXPECT_EQ(found.handle, c.handle);
    EXPECT_EQ(found.connection.valid(), c.brokered);
    if (firstProcess == 0) firstProcess = found.process;
    EXPECT_EQ(found.process == firstProcess, c.service[0] != 'c');
    Channel& owner = c.service[0] == 'c' ? *otherHost : *host;
    if (c.brokered) {
      // The process gets the other end, naming no service: the client names one in each transaction.
      Frame connect;
      ASSERT_EQ(owner.receiveFrame(&connect, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
      EXPECT_EQ(connect.kind, FrameKind::kConnect);
      EXPECT_EQ(connect.descriptors.size(), 1u);
      expectCallerIsThisProcess(connect);
    }
    EXPECT_EQ(owner.receiveAvailable(1 << 20), STATUS_WOULD_BLOCK);
  }
}

TEST_F(ServiceManagerTest, TransactionsNameTheirServiceOnTheSharedConnection) {
  std::unique_ptr<Channel> host = connectRaw();
  ASSERT_EQ(registerName(*host, String16("a"), 41), STATUS_OK);
  ASSERT_EQ(registerName(*host, String16("b"), 42), STATUS_OK);
  sp<ServiceManagerClient> directory = client();
  sp<IQuarn> first = directory->findService(String16("a"));
  sp<IQuarn> second = directory->findService(String16("b"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  Frame connect;
  ASSERT_EQ(host->receiveFrame(&connect, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  ASSERT_EQ(connect.descriptors.size(), 1u);
  EXPECT_EQ(host->receiveAvailable(1 << 20), STATUS_WOULD_BLOCK);
  std::thread serving([&] {
    Channel toClient(std::move(connect.descriptors.front()));
    for (int i = 0; i < 3; ++i) {
      Frame request;
      ASSERT_EQ(toClient.receiveFrame(&request, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
      EXPECT_EQ(toClient.queueFrame(FrameKind::kReply, request.target, request.sequence,
                                    request.payload.data(), request.payload.size()),
                STATUS_OK);
      EXPECT_EQ(toClient.sendAll(Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    }
  });
  Parcel request, reply;
  request.writeString16(String16("through the broker"));
  EXPECT_EQ(first->sendTransaction(5, request, &reply, 0), 41);
  EXPECT_EQ(reply.readString16(), String16("through the broker"));
  EXPECT_EQ(second->sendTransaction(5, request, &reply, 0), 42);
  EXPECT_EQ(first->sendTransaction(5, request, &reply, 0), 41);
  serving.join();
}

TEST_F(ServiceManagerTest, AClientWhoseConnectionClosedGetsANewOne) {
  FoundFirst found;
  ASSERT_NO_FATAL_FAILURE(findFirst(&found));
  auto& [host, directory, first, serviceEnd] = found;
  serviceEnd.reset();
  Parcel request, reply;
  EXPECT_EQ(first->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0), STATUS_DEAD_OBJECT);
  // The connection is given up for every service of that process ...
  EXPECT_EQ(first->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0), STATUS_DEAD_OBJECT);
  // ... and the next lookup there, of any of them, asks the manager for a new one, which serves.
  sp<IQuarn> second = directory->findService(String16("b"));
  ASSERT_NE(second, nullptr);
  Frame renewed;
  ASSERT_EQ(host->receiveFrame(&renewed, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  EXPECT_EQ(renewed.kind, FrameKind::kConnect);
  ASSERT_EQ(renewed.descriptors.size(), 1u);
  std::thread serving([&] {
    Channel toClient(std::move(renewed.descriptors.front()));
    Frame asked;
    ASSERT_EQ(toClient.receiveFrame(&asked, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    EXPECT_EQ(asked.target, 2u);
    EXPECT_EQ(toClient.queueFrame(FrameKind::kReply, 0, asked.sequence, nullptr, 0), STATUS_OK);
    EXPECT_EQ(toClient.sendAll(Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  });
  EXPECT_EQ(second->sendTransaction(7, request, &reply, 0), STATUS_OK);
  serving.join();
  // Later lookups reuse the new connection: nothing more reaches the process.
  EXPECT_NE(directory->findService(String16("a")), nullptr);
  EXPECT_EQ(host->receiveAvailable(1 << 20), STATUS_WOULD_BLOCK);
}

TEST_F(ServiceManagerTest, AClientReachesAProcessByItsIdOverOneConnectionUntilThatCloses) {
  std::unique_ptr<Channel> serving = connectRaw();
  Frame reply;
  ASSERT_EQ(call(*serving, MANAGER_SERVE_OBJECTS, Parcel(), &reply), STATUS_OK);
  ServeReply served;
  ASSERT_EQ(readServeReply(Parcel(reply.payload.data(), reply.payload.size()), &served), STATUS_OK);
  sp<ServiceManagerClient> directory = client();
  sp<ProcessConnection> first, again;
  ASSERT_EQ(directory->reachProcess(served.process, &first), STATUS_OK);
  Frame connect;
  ASSERT_EQ(serving->receiveFrame(&connect, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  ASSERT_EQ(connect.descriptors.size(), 1u);
  ASSERT_EQ(directory->reachProcess(served.process, &again), STATUS_OK);
  EXPECT_EQ(again, first);

  // Once a call finds the connection closed, the next reach asks the manager for a new one.
  connect.descriptors.clear();
  Parcel request, answer;
  EXPECT_EQ(
      sp<IQuarn>(new RemoteQuarn(first, 1))->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &answer, 0),
      STATUS_DEAD_OBJECT);
  ASSERT_EQ(directory->reachProcess(served.process, &again), STATUS_OK);
  EXPECT_NE(again, first);
  ASSERT_EQ(serving->receiveFrame(&connect, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  EXPECT_EQ(connect.descriptors.size(), 1u);

  sp<ProcessConnection> none;
  EXPECT_EQ(directory->reachProcess(served.process ^ (uint64_t{1} << 20), &none), STATUS_DEAD_OBJECT);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ServiceManagerTest, AClientWaitIsAnsweredAtOnceOrEndsAtItsDeadline) {
  std::unique_ptr<Channel> host = connectRaw();
  ASSERT_EQ(registerName(*host, String16("here"), 3), STATUS_OK);
  sp<ServiceManagerClient> directory = client();
  const struct {
    const char* name;
    const char* service;
    long long timeout;
    Status expected;
  } cases[] = {
      {"a registered name", "here", 0, STATUS_OK},
      {"an absent name, no time given", "absent", 0, STATUS_TIMED_OUT},
      {"an absent name, a negative time", "absent", -5, STATUS_TIMED_OUT},
      {"an absent name", "absent", 100, STATUS_TIMED_OUT},
      {"a name that could never be registered", "", kPatience, STATUS_BAD_VALUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    sp<IQuarn> service;
    EXPECT_EQ(directory->waitForService(String16(c.service), c.timeout, &service), c.expected);
    EXPECT_EQ(service != nullptr, c.expected == STATUS_OK);
    if (c.expected == STATUS_TIMED_OUT) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.timeout));
    }
  }
  // The client's own connection is still good after the waits that ran out.
  EXPECT_EQ(directory->listServiceNames(), (Vector<String16>{String16("here")}));
}

TEST_F(ServiceManagerTest, AProcessThatMissedADeadlineFailsCallsAtOnceUntilItAnswersLate) {
  FoundFirst found;
  ASSERT_NO_FATAL_FAILURE(findFirst(&found));
  auto& [host, directory, first, serviceEnd] = found;
  Channel toClient(std::move(serviceEnd));
  setenv(kDescriptorQueryTimeoutVariable, "50", 1);
  Parcel request, reply;
  EXPECT_EQ(first->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0), STATUS_TIMED_OUT);
  unsetenv(kDescriptorQueryTimeoutVariable);
  // With the process silent, every call to it fails at once, even under the default deadlines, and a lookup
  // there neither waits nor asks for a new connection.
  sp<IQuarn> second = directory->findService(String16("b"));
  ASSERT_NE(second, nullptr);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(second->sendTransaction(7, request, &reply, 0), STATUS_TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(kDefaultTransactionTimeoutMilliseconds));
  EXPECT_EQ(host->receiveAvailable(1 << 20), STATUS_WOULD_BLOCK);
  // Once the late reply is in, the connection serves again.
  Frame asked;
  ASSERT_EQ(toClient.receiveFrame(&asked, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  ASSERT_EQ(toClient.queueFrame(FrameKind::kReply, 0, asked.sequence, nullptr, 0), STATUS_OK);
  ASSERT_EQ(toClient.sendAll(Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  std::thread serving([&] {
    Frame next;
    ASSERT_EQ(toClient.receiveFrame(&next, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    EXPECT_EQ(next.target, 2u);
    EXPECT_EQ(toClient.queueFrame(FrameKind::kReply, 5, next.sequence, nullptr, 0), STATUS_OK);
    EXPECT_EQ(toClient.sendAll(Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  });
  Status answered = STATUS_TIMED_OUT;
  // The late reply may still be on its way: a call before it arrives fails at once, without sending.
  const Deadline patience = Deadline::afterMilliseconds(kPatience);
  while (answered == STATUS_TIMED_OUT && !patience.expired())
    answered = second->sendTransaction(7, request, &reply, 0);
  EXPECT_EQ(answered, 5);
  serving.join();
}

TEST_F(ServiceManagerTest, ANameIsHeldWhileItsOwnerLivesAndFreedWhenItGoes) {
  std::unique_ptr<Channel> owner = connectRaw();
  std::unique_ptr<Channel> rival = connectRaw();
  ASSERT_EQ(registerName(*owner, String16("held"), 1), STATUS_OK);
  ASSERT_EQ(registerName(*owner, String16("also held"), 2), STATUS_OK);
  EXPECT_EQ(registerName(*rival, String16("held"), 1), STATUS_ALREADY_EXISTS);
  sp<ServiceManagerClient> directory = client();
  EXPECT_EQ(directory->listServiceNames().size(), 2u);
  // The client holds a connection to the owner's process, so its next lookup there brokers nothing.
  EXPECT_NE(directory->findService(String16("also held")), nullptr);

  owner.reset();
  // No waiting: the manager sees at once that the owner's connection is gone, with no connection to
  // broker that could fail.
  EXPECT_EQ(directory->findService(String16("held")), nullptr);
  EXPECT_EQ(registerName(*rival, String16("also held"), 3), STATUS_OK);
  EXPECT_EQ(registerName(*rival, String16("held"), 4), STATUS_OK);
  EXPECT_EQ(directory->listServiceNames(), (Vector<String16>{String16("also held"), String16("held")}));
}

TEST_F(ServiceManagerTest, ALongListComesInPagesAndStaysSorted) {
  std::unique_ptr<Channel> host = connectRaw();
  std::vector<String16> names;
  for (int i = 0; i < 3000; ++i) {
    // Reversed digits so that registration order is not the sorted order.
    std::string text = std::to_string(i);
    std::reverse(text.begin(), text.end());
    names.push_back(String16((text + std::string(40, '.')).c_str()));
    ASSERT_EQ(registerName(*host, names.back(), static_cast<uint32_t>(i)), STATUS_OK);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(client()->listServiceNames(), names);
}

TEST_F(ServiceManagerTest, MalformedRequestsGetAnErrorStatusAndTheConnectionStays) {
  std::unique_ptr<Channel> raw = connectRaw();
  Parcel empty, registration, negativeCount;
  ASSERT_EQ(writeRegisterRequest({String16("x"), 1}, &registration), STATUS_OK);
  const Parcel onlyName(registration.data(), registration.dataSize() - 4);
  negativeCount.writeInt32(-7);
  const struct {
    const char* name;
    uint32_t operation;
    const Parcel& request;
    Status expected;
  } cases[] = {
      {"register without anything", MANAGER_REGISTER_SERVICE, empty, STATUS_BAD_VALUE},
      {"register without a handle", MANAGER_REGISTER_SERVICE, onlyName, STATUS_BAD_VALUE},
      {"register with a bad string", MANAGER_REGISTER_SERVICE, negativeCount, STATUS_BAD_VALUE},
      {"find without a name", MANAGER_FIND_SERVICE, empty, STATUS_BAD_VALUE},
      {"list without its first word", MANAGER_LIST_SERVICES, empty, STATUS_BAD_VALUE},
      {"list continued without a name", MANAGER_LIST_SERVICES, negativeCount, STATUS_BAD_VALUE},
      {"an unknown operation", 99, empty, STATUS_UNKNOWN_TRANSACTION},
      {"the descriptor query", DESCRIPTOR_QUERY_CODE, empty, STATUS_UNKNOWN_TRANSACTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame reply;
    EXPECT_EQ(call(*raw, c.operation, c.request, &reply), c.expected);
  }
  EXPECT_EQ(registerName(*raw, String16("still here"), 1), STATUS_OK);
}

// A frame whose header is as given, with no payload.
std::vector<uint8_t> bareFrame(uint32_t length, uint16_t kind) {
  return encodeFrame(FrameHeader{length, kind});
}

TEST_F(ServiceManagerTest, ABadPeerLosesOnlyItsOwnConnectionAndItsNames) {
  std::unique_ptr<Channel> good = connectRaw();
  ASSERT_EQ(registerName(*good, String16("good"), 1), STATUS_OK);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool withDescriptor;
  } cases[] = {
      {"a length of 2^32-1", bareFrame(0xFFFFFFFFu, 1), false},
      {"a length of 2^31-1", bareFrame(0x7FFFFFFFu, 1), false},
      {"a length one past the maximum", bareFrame(kMaxFrameLength + 1, 1), false},
      {"an unknown kind", bareFrame(kFrameHeaderSize - 4, 9), false},
      {"a reply where a request belongs", encodeFrame(FrameKind::kReply, 0, 1, 0, nullptr, 0), false},
      {"a connect frame", encodeFrame(FrameKind::kConnect, 0, 0, 0, nullptr, 0), false},
      {"a descriptor where none belongs", firstPageFrame(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Channel> bad = connectRaw();
    ASSERT_EQ(registerName(*bad, String16("bad"), 1), STATUS_OK);
    UniqueFd spare, other;
    ASSERT_EQ(makeSocketPair(&spare, &other), STATUS_OK);
    const int descriptor = spare.get();
    size_t sent = 0;
    ASSERT_EQ(sendWithDescriptors(bad->fd(), c.bytes.data(), c.bytes.size(), &descriptor,
                                  c.withDescriptor ? 1 : 0, &sent),
              STATUS_OK);
    Frame frame;
    EXPECT_EQ(bad->receiveFrame(&frame, Deadline::afterMilliseconds(kPatience)), STATUS_DEAD_OBJECT);
    sp<ServiceManagerClient> directory = client();
    EXPECT_EQ(directory->listServiceNames(), (Vector<String16>{String16("good")}));
    EXPECT_NE(directory->findService(String16("good")), nullptr);
  }
  // A frame of exactly the largest length is taken and answered; the connection stays.
  std::unique_ptr<Channel> large = connectRaw();
  const Parcel largest = firstPageRequest();
  std::vector<uint8_t> payload(largest.data(), largest.data() + largest.dataSize());
  payload.resize(kMaxParcelSize);
  Frame reply;
  ASSERT_EQ(exchangeTransaction(*large, MANAGER_LIST_SERVICES, 0, payload.data(), payload.size(),
                                Deadline::afterMilliseconds(kPatience), &reply),
            STATUS_OK);
  EXPECT_EQ(reply.status, STATUS_OK);
  EXPECT_EQ(registerName(*large, String16("large"), 2), STATUS_OK);
}

TEST_F(ServiceManagerTest, APeerThatStopsReadingHoldsUpNobodyElse) {
  std::unique_ptr<Channel> host = connectRaw();
  ASSERT_EQ(registerName(*host, String16("svc"), 1), STATUS_OK);
  // Requests written as fast as the socket takes them and never read.
  std::unique_ptr<Channel> flooder = connectRaw();
  const Parcel request = firstPageRequest();
  for (int i = 0; i < 20000; ++i) {
    EXPECT_EQ(flooder->queueFrame(FrameKind::kTransaction, MANAGER_LIST_SERVICES, 0, request.data(),
                                  request.dataSize()),
              STATUS_OK);
  }
  ASSERT_EQ(flooder->flush(), STATUS_OK);
  EXPECT_GT(flooder->queuedBytes(), 0u) << "the flood should outgrow what the sockets hold";
  // The manager answers the newcomer between the flood's requests; on a loaded machine that can take longer
  // than the second a client gives a manager's first answer, which would read as a frozen manager.
  setenv(kDescriptorQueryTimeoutVariable, "60000", 1);
  sp<ServiceManagerClient> directory = client();
  unsetenv(kDescriptorQueryTimeoutVariable);
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(directory->listServiceNames(), (Vector<String16>{String16("svc")}));
  EXPECT_NE(directory->findService(String16("svc")), nullptr);
}

TEST_F(ServiceManagerTest, PeersWaitingForANameWithHalfAFrameSentLeaveRoomForOthers) {
  // Not read while they wait, 32 peers cannot finish their frames of 1 MiB: counted whole, those would fill
  // the input budget and keep every other client out.
  Parcel wait;
  ASSERT_EQ(writeWaitRequest({String16("nobody")}, &wait), STATUS_OK);
  std::vector<uint8_t> bytes = encodeManagerRequest(MANAGER_WAIT_FOR_SERVICE, wait);
  std::vector<uint8_t> payload(kMaxParcelSize, 1);
  const std::vector<uint8_t> big =
      encodeFrame(FrameKind::kTransaction, MANAGER_LIST_SERVICES, 0, 0, payload.data(), payload.size());
  bytes.insert(bytes.end(), big.begin(), big.begin() + 8);
  std::vector<UniqueFd> waiters(32);
  for (UniqueFd& waiter : waiters) {
    ASSERT_EQ(connectUnixSocket(address_, Deadline::afterMilliseconds(kPatience), &waiter), STATUS_OK);
    ASSERT_EQ(::send(waiter.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  for (int round = 0; round < 3; ++round) {
    sp<ServiceManagerClient> directory = client();
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(directory->listServiceNames(), Vector<String16>{});
  }
}

TEST_F(ServiceManagerTest, AServiceBehindOnItsConnectionsIsRefusedNewOnesNotDropped) {
  std::unique_ptr<Channel> slow = connectRaw();
  ASSERT_EQ(registerName(*slow, String16("slow"), 1), STATUS_OK);
  std::unique_ptr<Channel> other = connectRaw();
  ASSERT_EQ(registerName(*other, String16("other"), 1), STATUS_OK);
  std::unique_ptr<Channel> asker = connectRaw();
  // Each lookup that asks for a new connection queues one for the service's process, which takes none: what
  // its socket holds and kMaxQueuedConnections more, then such lookups are refused, and the process keeps
  // its name.
  int brokered = 0;
  Status status = STATUS_OK;
  while (brokered < 10000) {
    Found found;
    status = find(*asker, String16("slow"), kFindWantsNewConnection, &found);
    if (status != STATUS_OK) break;
    ++brokered;
  }
  EXPECT_EQ(status, STATUS_BUSY);
  EXPECT_GT(brokered, static_cast<int>(ServiceManager::kMaxQueuedConnections));
  sp<ServiceManagerClient> directory = client();
  EXPECT_EQ(directory->listServiceNames(), (Vector<String16>{String16("other"), String16("slow")}));
  EXPECT_NE(directory->findService(String16("other")), nullptr);
  // A client that holds a connection to the process already still finds it.
  Found reused;
  EXPECT_EQ(find(*asker, String16("slow"), 0, &reused), STATUS_OK);
  EXPECT_FALSE(reused.connection.valid());

  // Once the process takes its connections, it is served again.
  Status again = STATUS_BUSY;
  for (int round = 0; round < 10000 && again == STATUS_BUSY; ++round) {
    // Whatever the read brings, or nothing, the frames decoded are dropped below.
    (void)slow->receiveAvailable(1 << 20);
    Frame frame;
    while (slow->takeFrame(&frame)) {
    }
    Found found;
    again = find(*asker, String16("slow"), kFindWantsNewConnection, &found);
  }
  EXPECT_EQ(again, STATUS_OK);
}

TEST_F(ServiceManagerTest, ASecondManagerAtTheSameAddressIsRefused) {
  std::unique_ptr<ServiceManager> second;
  EXPECT_EQ(ServiceManager::open(address_, &second), STATUS_ALREADY_EXISTS);
  EXPECT_NE(client(), nullptr);
}

TEST(ServiceManagerClientTest, NoManagerMeansNoClientAndALibraryUserLearnsWhy) {
  std::unique_ptr<TemporaryFolder> open;
  ASSERT_EQ(TemporaryFolder::create("tessil-open", &open), STATUS_OK);
  ASSERT_EQ(::chmod(open->path().c_str(), 0777), 0);
  const struct {
    std::string address;
    Status expected;
  } cases[] = {
      {"/tmp/tessil-nonexistent-folder/servicemanager", STATUS_NO_SERVICE_MANAGER},
      {"", STATUS_BAD_VALUE},
      // A client examines no folder, only who listens: here no one.
      {open->path() + "/servicemanager", STATUS_NO_SERVICE_MANAGER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ServiceManagerClient::connect(c.address), nullptr);
    sp<ServiceManagerClient> client;
    EXPECT_EQ(ServiceManagerClient::connect(c.address, &client), c.expected);
    EXPECT_EQ(client, nullptr);
  }
}

// A daemon with small limits, so that each can be reached in a test.
class LimitedManagerTest : public ServiceManagerTest {
 protected:
  void SetUp() override {
    limits_.connectionsPerUser = 3;
    limits_.connections = 1000;
    limits_.outstandingRequests = 4;
    limits_.partialFrameMilliseconds = 300;
    ServiceManagerTest::SetUp();
  }
  Status listRoundTrip(Channel& channel, long long milliseconds = kPatience) {
    const Parcel request = firstPageRequest();
    Frame reply;
    const Status status =
        exchangeTransaction(channel, MANAGER_LIST_SERVICES, 0, request.data(), request.dataSize(),
                            Deadline::afterMilliseconds(milliseconds), &reply);
    return status != STATUS_OK ? status : reply.status;
  }
};

TEST_F(LimitedManagerTest, AtAUsersCapANewcomerIsTurnedAwayAndTheEstablishedStay) {
  std::vector<std::unique_ptr<Channel>> established;
  for (int i = 0; i < 3; ++i) {
    established.push_back(connectRaw());
    ASSERT_EQ(listRoundTrip(*established.back()), STATUS_OK);
  }
  std::unique_ptr<Channel> newcomer = connectRaw();
  EXPECT_EQ(listRoundTrip(*newcomer), STATUS_DEAD_OBJECT);
  for (auto& channel : established) EXPECT_EQ(listRoundTrip(*channel), STATUS_OK);
  // One goes, and there is room again.
  established.pop_back();
  std::unique_ptr<Channel> later = connectRaw();
  EXPECT_EQ(listRoundTrip(*later), STATUS_OK);
}

TEST_F(ServiceManagerTest, AtTheTotalCapNewcomersWaitAndNoConnectionIsEvicted) {
  TearDown();
  limits_.connections = 2;
  SetUp();
  const Parcel request = firstPageRequest();
  std::unique_ptr<Channel> first = connectRaw(), second = connectRaw();
  Frame reply;
  for (Channel* channel : {first.get(), second.get()}) {
    ASSERT_EQ(call(*channel, MANAGER_LIST_SERVICES, request, &reply), STATUS_OK);
  }
  // The third waits in the listen queue: its request is not read, and no established one is dropped.
  std::unique_ptr<Channel> third = connectRaw();
  EXPECT_EQ(exchangeTransaction(*third, MANAGER_LIST_SERVICES, 0, request.data(), request.dataSize(),
                                Deadline::afterMilliseconds(300), &reply),
            STATUS_TIMED_OUT);
  for (Channel* channel : {first.get(), second.get()}) {
    EXPECT_EQ(call(*channel, MANAGER_LIST_SERVICES, request, &reply), STATUS_OK);
  }
  first.reset();
  ASSERT_EQ(third->receiveFrame(&reply, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  EXPECT_EQ(reply.status, STATUS_OK);
}

// A daemon whose budget holds three names of each user.
class BudgetedManagerTest : public ServiceManagerTest {
 protected:
  void SetUp() override {
    limits_.nameBytesPerUser = 3 * Registry::nameCost(String16("name0"));
    ServiceManagerTest::SetUp();
  }
};

TEST_F(BudgetedManagerTest, AUsersNamesAreBudgetedOverAllItsConnections) {
  std::unique_ptr<Channel> first = connectRaw();
  std::unique_ptr<Channel> second = connectRaw();
  ASSERT_EQ(registerName(*first, String16("name0"), 0), STATUS_OK);
  ASSERT_EQ(registerName(*first, String16("name1"), 1), STATUS_OK);
  ASSERT_EQ(registerName(*second, String16("name2"), 0), STATUS_OK);
  EXPECT_EQ(registerName(*second, String16("name3"), 1), STATUS_NO_MEMORY);
  // The names of a connection that goes give their room back.
  first.reset();
  const Deadline patience = Deadline::afterMilliseconds(kPatience);
  Status status = STATUS_NO_MEMORY;
  // The manager notices the closed connection on its own schedule.
  while (status == STATUS_NO_MEMORY && !patience.expired())
    status = registerName(*second, String16("name3"), 1);
  EXPECT_EQ(status, STATUS_OK);
}

TEST_F(LimitedManagerTest, HalfAFrameIsClosedAfterTheLimitAndAnIdleConnectionStays) {
  std::unique_ptr<Channel> idle = connectRaw();
  ASSERT_EQ(listRoundTrip(*idle), STATUS_OK);
  // Within the length, within the rest of the header, within the payload.
  for (size_t cut : {size_t{1}, size_t{19}, size_t{21}}) {
    SCOPED_TRACE(cut);
    std::unique_ptr<Channel> stalled = connectRaw();
    const std::vector<uint8_t> whole = firstPageFrame();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(stalled->fd(), whole.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
    Frame frame;
    EXPECT_EQ(stalled->receiveFrame(&frame, Deadline::afterMilliseconds(kPatience)), STATUS_DEAD_OBJECT);
    const auto took = std::chrono::steady_clock::now() - start;
    // Closed at the limit, not before; the upper bound is wide for a loaded sanitizer build.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(10300));
  }
  // The idle connection sent nothing for longer than the limit, and was left alone.
  EXPECT_EQ(listRoundTrip(*idle), STATUS_OK);
}

TEST_F(LimitedManagerTest, RequestsPastTheCapGetTooManyRequestsInTheirTurnAndOthersAreServed) {
  // Names long enough that every list reply is a full page, so the replies soon back up.
  std::unique_ptr<Channel> host = connectRaw();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(registerName(*host, String16((std::to_string(1000 + i) + std::string(200, 'x')).c_str()), 1),
              STATUS_OK);
  }
  std::unique_ptr<Channel> flooder = connectRaw();
  const Parcel request = firstPageRequest();
  constexpr int kRequests = 100;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(flooder->queueFrame(FrameKind::kTransaction, MANAGER_LIST_SERVICES, 0, request.data(),
                                  request.dataSize()),
              STATUS_OK);
  }
  ASSERT_EQ(flooder->sendAll(Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  // Another client is served meanwhile, and only after the flood was read.
  std::unique_ptr<Channel> other = connectRaw();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(listRoundTrip(*other), STATUS_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));

  std::vector<Status> statuses;
  Frame reply;
  while (statuses.size() < kRequests &&
         flooder->receiveFrame(&reply, Deadline::afterMilliseconds(kPatience)) == STATUS_OK) {
    statuses.push_back(reply.status);
  }
  ASSERT_EQ(statuses.size(), static_cast<size_t>(kRequests)) << "every request is answered";
  const auto firstRefused = std::find(statuses.begin(), statuses.end(), STATUS_TOO_MANY_REQUESTS);
  ASSERT_NE(firstRefused, statuses.end());
  EXPECT_GE(firstRefused - statuses.begin(), 4) << "the admitted ones are served";
  EXPECT_TRUE(std::all_of(statuses.begin(), firstRefused, [](Status s) { return s == STATUS_OK; }));
  EXPECT_TRUE(
      std::all_of(firstRefused, statuses.end(), [](Status s) { return s == STATUS_TOO_MANY_REQUESTS; }));
  // Once it reads again, the same connection is served as before.
  EXPECT_EQ(listRoundTrip(*flooder), STATUS_OK);
}

// Sends `bytes` with `count` descriptors in one message, by hand: more than the transport itself would send.
void sendWithManyDescriptors(int socket, const std::vector<uint8_t>& bytes,
                             const std::vector<int>& descriptors) {
  iovec data{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  std::vector<uint64_t> control((CMSG_SPACE(sizeof(int) * descriptors.size()) + 7) / 8);
  message.msg_control = control.data();
  message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
  std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST_F(ServiceManagerTest, DescriptorsSentToTheManagerAreRefusedAndEveryOneIsClosed) {
  std::unique_ptr<Channel> good = connectRaw();
  ASSERT_EQ(registerName(*good, String16("good"), 1), STATUS_OK);
  Parcel reach, wait;
  ASSERT_EQ(writeReachRequest({1, 0}, &reach), STATUS_OK);
  ASSERT_EQ(writeWaitRequest({String16("good")}, &wait), STATUS_OK);
  // One, the most a message may carry, and more than that (the kernel truncates the control data); and one
  // on each operation that may bring a descriptor back or hold the reply.
  const struct {
    size_t count;
    std::vector<uint8_t> frame;
  } cases[] = {
      {1, firstPageFrame()},
      {kMaxFrameDescriptors, firstPageFrame()},
      {kMaxFrameDescriptors + 2, firstPageFrame()},
      {1, encodeManagerRequest(MANAGER_SERVE_OBJECTS, Parcel())},
      {1, encodeManagerRequest(MANAGER_REACH_PROCESS, reach)},
      {1, encodeManagerRequest(MANAGER_WAIT_FOR_SERVICE, wait)},
  };
  for (const auto& [count, frame] : cases) {
    SCOPED_TRACE(count);
    std::vector<UniqueFd> readEnds;
    std::vector<int> writeEnds;
    for (size_t i = 0; i < count; ++i) {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      readEnds.emplace_back(ends[0]);
      writeEnds.push_back(ends[1]);
    }
    std::unique_ptr<Channel> bad = connectRaw();
    sendWithManyDescriptors(bad->fd(), frame, writeEnds);
    for (int descriptor : writeEnds) ::close(descriptor);
    Frame answer;
    EXPECT_EQ(bad->receiveFrame(&answer, Deadline::afterMilliseconds(kPatience)), STATUS_DEAD_OBJECT)
        << "the message is refused, not answered";
    // Every write end the manager received was closed: each pipe reads its end.
    for (UniqueFd& readEnd : readEnds) {
      ASSERT_EQ(waitForEvents(readEnd.get(), POLLIN, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
      char byte;
      EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);
    }
    EXPECT_EQ(client()->listServiceNames(), (Vector<String16>{String16("good")}));
  }
}

TEST_F(ServiceManagerTest, AProcessOfAnotherUserIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // The folder and the socket are opened to everyone, so that only the manager's own check stands between.
  ASSERT_EQ(::chmod(folder_->path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(address_.c_str(), 0666), 0);
  const std::vector<uint8_t> bytes = firstPageFrame();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, address_.c_str(), address_.size());
  for (bool asOwner : {true, false}) {
    SCOPED_TRACE(asOwner ? "the same user" : "another user");
    // Only calls that are safe after fork in a process with threads: no allocation in the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!asOwner && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
      if (::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::_exit(1);
      }
      char reply[64];
      const ssize_t got = ::recv(socket, reply, sizeof reply, 0);
      ::_exit(got > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), asOwner ? 0 : 1) << "0: served, 1: closed unanswered, 2: no connection";
  }
  EXPECT_EQ(client()->listServiceNames(), Vector<String16>());
}

// A manager driven by hand: what is fed to a connection is handled before feed returns, so the tests see
// no order that a loop would pick between connections.
class FedManagerTest : public ::testing::Test {
 protected:
  struct Peer {
    uint64_t id = 0;
    std::unique_ptr<Channel> channel;
  };

  void SetUp() override {
    ASSERT_EQ(TemporaryFolder::create("tessil-manager-test", &folder_), STATUS_OK);
    ASSERT_EQ(ServiceManager::open(folder_->path() + "/servicemanager", &manager_), STATUS_OK);
  }

  Peer connect() {
    UniqueFd served, peer;
    EXPECT_EQ(makeSocketPair(&served, &peer), STATUS_OK);
    Peer made;
    EXPECT_EQ(manager_->adopt(std::move(served), ::getuid(), &made.id), STATUS_OK);
    made.channel = std::make_unique<Channel>(std::move(peer), Channel::DescriptorPolicy::kConnectionsOnly);
    return made;
  }
  // Feeds a request; false when the connection was closed.
  bool send(Peer& peer, uint32_t operation, const Parcel& request, uint32_t flags = 0) {
    const std::vector<uint8_t> bytes = encodeManagerRequest(operation, request, flags);
    return manager_->feed(peer.id, bytes.data(), bytes.size());
  }
  // The frames the peer has been sent so far.
  static std::vector<Frame> received(Peer& peer) {
    (void)peer.channel->receiveAvailable(1 << 20);
    std::vector<Frame> frames;
    for (Frame frame; peer.channel->takeFrame(&frame);) frames.push_back(std::move(frame));
    return frames;
  }
  // Sends a request and takes its reply, which must be the only frame.
  Frame call(Peer& peer, uint32_t operation, const Parcel& request) {
    EXPECT_TRUE(send(peer, operation, request));
    std::vector<Frame> frames = received(peer);
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Frame() : std::move(frames.front());
  }
  static Parcel waitFor(const char* name) {
    Parcel request;
    EXPECT_EQ(writeWaitRequest({String16(name)}, &request), STATUS_OK);
    return request;
  }
  static Parcel registration(const char* name) {
    Parcel request;
    EXPECT_EQ(writeRegisterRequest({String16(name), 1}, &request), STATUS_OK);
    return request;
  }

  std::unique_ptr<TemporaryFolder> folder_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(FedManagerTest, AProcessIsReachedWhileItServesObjectsOrHoldsNames) {
  Peer serving = connect(), holder = connect(), plain = connect(), asker = connect(), finder = connect();
  Frame reply = call(serving, MANAGER_SERVE_OBJECTS, Parcel());
  ASSERT_EQ(reply.status, STATUS_OK);
  ServeReply served;
  ASSERT_EQ(readServeReply(Parcel(reply.payload.data(), reply.payload.size()), &served), STATUS_OK);
  EXPECT_NE(served.process, serving.id);
  const uint64_t mask = served.process ^ serving.id;
  EXPECT_NE(mask >> 63, 0u) << "no process id is 0";
  reply = call(serving, MANAGER_SERVE_OBJECTS, Parcel());
  EXPECT_EQ(reply.payload.size(), 8u);
  EXPECT_EQ(std::memcmp(reply.payload.data(), &served.process, 8), 0) << "serving again changes nothing";

  // A find gives process ids under the same mask, and counts for reaching that process.
  ASSERT_EQ(call(holder, MANAGER_REGISTER_SERVICE, registration("h")).status, STATUS_OK);
  Parcel find;
  ASSERT_EQ(writeFindRequest({String16("h")}, &find), STATUS_OK);
  reply = call(finder, MANAGER_FIND_SERVICE, find);
  FindReply found;
  ASSERT_EQ(readFindReply(Parcel(reply.payload.data(), reply.payload.size()), &found), STATUS_OK);
  EXPECT_EQ(found.process, holder.id ^ mask);
  EXPECT_EQ(received(holder).size(), 1u);

  const struct {
    const char* name;
    Peer* asker;
    uint64_t process;
    int32_t flags;
    Status expected;
    Peer* brokeredTo;
    bool oneWay = false;
  } cases[] = {
      {"a serving process, the first time", &asker, serving.id ^ mask, 0, STATUS_OK, &serving},
      {"the same again", &asker, serving.id ^ mask, 0, STATUS_OK, nullptr},
      {"a new connection asked for", &asker, serving.id ^ mask, kFindWantsNewConnection, STATUS_OK, &serving},
      {"a name holder", &asker, holder.id ^ mask, 0, STATUS_OK, &holder},
      {"a name holder the client found", &finder, holder.id ^ mask, 0, STATUS_OK, nullptr},
      {"a plain client", &asker, plain.id ^ mask, 0, STATUS_DEAD_OBJECT, nullptr},
      {"an id never given", &asker, (finder.id + 1000) ^ mask, 0, STATUS_DEAD_OBJECT, nullptr},
      {"a connection id, unmasked", &asker, serving.id, 0, STATUS_DEAD_OBJECT, nullptr},
      // Nobody could be handed a connection brokered for a request that wants no answer.
      {"one way", &plain, serving.id ^ mask, 0, STATUS_OK, nullptr, true},
      {"after one sent one way", &plain, serving.id ^ mask, 0, STATUS_OK, &serving},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel request;
    ASSERT_EQ(writeReachRequest({c.process, c.flags}, &request), STATUS_OK);
    ASSERT_TRUE(send(*c.asker, MANAGER_REACH_PROCESS, request, c.oneWay ? kFrameFlagOneWay : 0));
    const std::vector<Frame> replies = received(*c.asker);
    ASSERT_EQ(replies.size(), c.oneWay ? 0u : 1u);
    if (!c.oneWay) {
      EXPECT_EQ(replies[0].status, c.expected);
      EXPECT_TRUE(replies[0].payload.empty());
      EXPECT_EQ(replies[0].descriptors.size(), c.brokeredTo != nullptr ? 1u : 0u);
    }
    for (Peer* target : {&serving, &holder}) {
      const std::vector<Frame> connects = received(*target);
      ASSERT_EQ(connects.size(), target == c.brokeredTo ? 1u : 0u);
      if (!connects.empty()) {
        EXPECT_EQ(connects[0].kind, FrameKind::kConnect);
        EXPECT_EQ(connects[0].descriptors.size(), 1u);
        expectCallerIsThisProcess(connects[0]);
      }
    }
  }

  // A process that has gone is found gone at the kernel, before the loop would see its hang-up.
  serving.channel.reset();
  Parcel request;
  ASSERT_EQ(writeReachRequest({served.process, kFindWantsNewConnection}, &request), STATUS_OK);
  EXPECT_EQ(call(asker, MANAGER_REACH_PROCESS, request).status, STATUS_DEAD_OBJECT);
}

TEST_F(FedManagerTest, AWaitIsAnsweredOnceItsNameIsRegisteredAndHoldsBackWhatFollows) {
  Peer host = connect(), waiter = connect(), other = connect(), leaver = connect(), quick = connect();
  ASSERT_EQ(call(host, MANAGER_REGISTER_SERVICE, registration("now")).status, STATUS_OK);
  const struct {
    const char* name;
    const char* waitedFor;
    Status expected;
  } atOnce[] = {
      {"a name registered now", "now", STATUS_OK},
      {"a name that could never be registered", "", STATUS_BAD_VALUE},
  };
  for (const auto& c : atOnce) {
    SCOPED_TRACE(c.name);
    const Frame reply = call(quick, MANAGER_WAIT_FOR_SERVICE, waitFor(c.waitedFor));
    EXPECT_EQ(reply.status, c.expected);
    EXPECT_TRUE(reply.payload.empty());
  }
  // A wait sent one way is ignored: the ping behind it is answered.
  ASSERT_TRUE(send(quick, MANAGER_WAIT_FOR_SERVICE, waitFor("later"), kFrameFlagOneWay));
  EXPECT_EQ(call(quick, MANAGER_PING, Parcel()).status, STATUS_OK);

  // Two wait for a name; one of them pings behind its wait. A third waits and is closed for a frame length
  // below the header's.
  ASSERT_TRUE(send(waiter, MANAGER_WAIT_FOR_SERVICE, waitFor("later")));
  ASSERT_TRUE(send(waiter, MANAGER_PING, Parcel()));
  ASSERT_TRUE(send(other, MANAGER_WAIT_FOR_SERVICE, waitFor("later")));
  ASSERT_TRUE(send(leaver, MANAGER_WAIT_FOR_SERVICE, waitFor("later")));
  const std::vector<uint8_t> bad(8, 0);
  EXPECT_FALSE(manager_->feed(leaver.id, bad.data(), bad.size()));
  EXPECT_TRUE(received(waiter).empty());
  EXPECT_TRUE(received(other).empty());

  ASSERT_EQ(call(host, MANAGER_REGISTER_SERVICE, registration("later")).status, STATUS_OK);
  const std::vector<Frame> replies = received(waiter);
  ASSERT_EQ(replies.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i].status, STATUS_OK);
    EXPECT_EQ(replies[i].sequence, i + 1);
    EXPECT_TRUE(replies[i].payload.empty());
  }
  EXPECT_EQ(received(other).size(), 1u);
  // Answered, the waiter is served as before.
  EXPECT_EQ(call(waiter, MANAGER_WAIT_FOR_SERVICE, waitFor("later")).status, STATUS_OK);

  // A name whose holder is gone at the kernel is not there to wait for: the wait lasts until it comes back.
  Peer fleeting = connect();
  ASSERT_EQ(call(fleeting, MANAGER_REGISTER_SERVICE, registration("fleeting")).status, STATUS_OK);
  fleeting.channel.reset();
  ASSERT_TRUE(send(waiter, MANAGER_WAIT_FOR_SERVICE, waitFor("fleeting")));
  EXPECT_TRUE(received(waiter).empty());
  ASSERT_EQ(call(other, MANAGER_REGISTER_SERVICE, registration("fleeting")).status, STATUS_OK);
  EXPECT_EQ(received(waiter).size(), 1u);
}

}  // namespace
}  // namespace tessil
