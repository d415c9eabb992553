#include "tessil/servicemanager/service_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>

#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/remote_quarn.h"
#include "tessil/ipc/service_manager_client.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/temporary_folder.h"

namespace tessil {
namespace {

constexpr long long kPatience = 20000;

// A daemon serving from its own thread at an address in a fresh folder.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TemporaryFolder::create("tessil-manager-test", &folder_), STATUS_OK);
    address_ = folder_->path() + "/servicemanager";
    ASSERT_EQ(ServiceManager::open(address_, &manager_), STATUS_OK);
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
    return std::make_unique<Channel>(std::move(socket), /*acceptsDescriptors=*/true);
  }

  Status call(Channel& channel, uint32_t operation, const Parcel& request, Frame* reply) {
    const Status status = exchangeTransaction(channel, operation, 0, request.data(), request.dataSize(),
                                              Deadline::afterMilliseconds(kPatience), reply);
    return status != STATUS_OK ? status : static_cast<Status>(reply->first);
  }

  Status registerName(Channel& channel, const String16& name, uint32_t handle) {
    Parcel request;
    request.writeString16(name);
    request.writeUint32(handle);
    Frame reply;
    return call(channel, MANAGER_REGISTER_SERVICE, request, &reply);
  }

  sp<ServiceManagerClient> client() {
    sp<ServiceManagerClient> connected = ServiceManagerClient::connect(address_);
    EXPECT_NE(connected, nullptr);
    return connected;
  }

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

TEST_F(ServiceManagerTest, ALookupBrokersAConnectionToTheOwnersProcess) {
  std::unique_ptr<Channel> host = connectRaw();
  ASSERT_EQ(registerName(*host, String16("svc"), 41), STATUS_OK);
  sp<IQuarn> service = client()->findService(String16("svc"));
  ASSERT_NE(service, nullptr);

  Frame connect;
  ASSERT_EQ(host->receiveFrame(&connect, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  EXPECT_EQ(connect.kind, FrameKind::kConnect);
  EXPECT_EQ(connect.first, 41u);
  ASSERT_TRUE(connect.descriptor.valid());
  std::thread serving([&] {
    Channel toClient(std::move(connect.descriptor));
    Frame request;
    ASSERT_EQ(toClient.receiveFrame(&request, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    toClient.queueFrame(FrameKind::kReply, 0, 0, request.payload.data(), request.payload.size());
    EXPECT_EQ(toClient.sendAll(Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  });
  Parcel request, reply;
  request.writeString16(String16("through the broker"));
  EXPECT_EQ(service->sendTransaction(5, request, &reply, 0), STATUS_OK);
  serving.join();
  EXPECT_EQ(reply.readString16(), String16("through the broker"));
}

TEST_F(ServiceManagerTest, ANameIsHeldWhileItsOwnerLivesAndFreedWhenItGoes) {
  std::unique_ptr<Channel> owner = connectRaw();
  std::unique_ptr<Channel> rival = connectRaw();
  ASSERT_EQ(registerName(*owner, String16("held"), 1), STATUS_OK);
  ASSERT_EQ(registerName(*owner, String16("also held"), 2), STATUS_OK);
  EXPECT_EQ(registerName(*rival, String16("held"), 1), STATUS_ALREADY_EXISTS);
  sp<ServiceManagerClient> directory = client();
  EXPECT_EQ(directory->listServiceNames().size(), 2u);

  owner.reset();
  // No waiting: the manager sees at once that the owner's connection is gone.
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
  Parcel empty, onlyName, negativeCount;
  onlyName.writeString16(String16("x"));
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

std::vector<uint8_t> frameHeader(uint32_t length, uint16_t kind, uint16_t descriptors) {
  std::vector<uint8_t> bytes(16, 0);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(length >> (8 * i));
  bytes[4] = static_cast<uint8_t>(kind);
  bytes[6] = static_cast<uint8_t>(descriptors);
  return bytes;
}

TEST_F(ServiceManagerTest, ABadPeerLosesOnlyItsOwnConnectionAndItsNames) {
  std::unique_ptr<Channel> good = connectRaw();
  ASSERT_EQ(registerName(*good, String16("good"), 1), STATUS_OK);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool withDescriptor;
  } cases[] = {
      {"a length of 2^32-1", frameHeader(0xFFFFFFFFu, 1, 0), false},
      {"a length one past the maximum", frameHeader(kMaxFrameLength + 1, 1, 0), false},
      {"an unknown kind", frameHeader(12, 9, 0), false},
      {"a reply where a request belongs", frameHeader(12, 2, 0), false},
      {"a connect frame", frameHeader(12, 3, 0), false},
      {"a descriptor where none belongs", frameHeader(12, 1, 0), true},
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
}

TEST_F(ServiceManagerTest, APeerThatStopsReadingHoldsUpNobodyElse) {
  std::unique_ptr<Channel> host = connectRaw();
  ASSERT_EQ(registerName(*host, String16("svc"), 1), STATUS_OK);
  // Lookups written as fast as the socket takes them and never read: each reply holds a new connection.
  std::unique_ptr<Channel> flooder = connectRaw();
  Parcel request;
  request.writeString16(String16("nobody"));
  for (int i = 0; i < 20000; ++i) {
    flooder->queueFrame(FrameKind::kTransaction, MANAGER_LIST_SERVICES, 0, request.data(),
                        request.dataSize());
  }
  ASSERT_EQ(flooder->flush(), STATUS_OK);
  EXPECT_GT(flooder->queuedBytes(), 0u) << "the flood should outgrow what the sockets hold";
  sp<ServiceManagerClient> directory = client();
  EXPECT_EQ(directory->listServiceNames(), (Vector<String16>{String16("svc")}));
  EXPECT_NE(directory->findService(String16("svc")), nullptr);
}

TEST_F(ServiceManagerTest, ASecondManagerAtTheSameAddressIsRefused) {
  std::unique_ptr<ServiceManager> second;
  EXPECT_EQ(ServiceManager::open(address_, &second), STATUS_ALREADY_EXISTS);
  EXPECT_NE(client(), nullptr);
}

TEST(ServiceManagerClientTest, NoManagerMeansNoClient) {
  EXPECT_EQ(ServiceManagerClient::connect("/tmp/tessil-nonexistent-folder/servicemanager"), nullptr);
  EXPECT_EQ(ServiceManagerClient::connect(""), nullptr);
}

}  // namespace
}  // namespace tessil
