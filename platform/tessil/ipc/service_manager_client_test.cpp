#include "tessil/ipc/service_manager_client.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <thread>
#include <vector>

#include "tessil/transport/listener.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/temporary_folder.h"

namespace tessil {
namespace {

constexpr long long kPatience = 20000;
// What a fake manager answers when it should close the connection instead.
constexpr Status kHangUp = STATUS_UNTRUSTED_PEER;

// A manager played by hand from its own thread for one client: it answers the ping, and every other request
// as `answer` says, given how many it answered before. It holds requests unanswered until `together` of them
// have come, then answers them in order.
class FakeManager {
 public:
  using Answer = std::function<Status(size_t answered, const Parcel& request, Parcel* reply)>;

  explicit FakeManager(Answer answer, size_t together = 1) {
    EXPECT_EQ(TemporaryFolder::create("tessil-client-test", &folder_), STATUS_OK);
    EXPECT_EQ(UnixListener::open(folder_->path() + "/servicemanager", &listener_), STATUS_OK);
    thread_ = std::thread([this, answer = std::move(answer), together] { serve(answer, together); });
  }
  ~FakeManager() { answered(); }

  const std::string& address() const { return listener_->path(); }
  // Waits until the client has gone, then tells how many requests other than the ping were answered.
  size_t answered() {
    if (thread_.joinable()) thread_.join();
    return answered_;
  }

 private:
  void serve(const Answer& answer, size_t together) {
    UniqueFd accepted;
    ASSERT_EQ(waitForEvents(listener_->fd(), POLLIN, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    ASSERT_EQ(listener_->accept(&accepted), STATUS_OK);
    Channel channel(std::move(accepted));
    std::vector<Frame> held(1);
    while (channel.receiveFrame(&held.back(), Deadline::afterMilliseconds(kPatience)) == STATUS_OK) {
      if (held.back().code != MANAGER_PING && held.size() < together) {
        held.emplace_back();
        continue;
      }
      for (Frame& request : held) {
        Parcel parcel, reply;
        parcel.setData(std::move(request.payload));
        const Status status = request.code == MANAGER_PING ? STATUS_OK : answer(answered_++, parcel, &reply);
        if (status == kHangUp) return;
        EXPECT_EQ(channel.queueFrame(FrameKind::kReply, static_cast<uint32_t>(status), request.sequence,
                                     reply.data(), reply.dataSize()),
                  STATUS_OK);
      }
      held.resize(1);
      if (channel.sendAll(Deadline::afterMilliseconds(kPatience)) != STATUS_OK) return;
    }
  }

  std::unique_ptr<TemporaryFolder> folder_;
  std::unique_ptr<UnixListener> listener_;
  std::thread thread_;
  size_t answered_ = 0;
};

String16 numbered(size_t number) {
  char16_t units[] = u"n0000000";
  for (size_t at = 7; at > 0 && number > 0; --at, number /= 10)
    units[at] = static_cast<char16_t>(u'0' + number % 10);
  return String16(std::u16string_view(units, 8));
}

// Answers each list request with a page of `count` names that follow the previous page's, and more to come
// while `pages` is not reached.
FakeManager::Answer pagesOf(size_t count, size_t pages) {
  return [count, pages](size_t answered, const Parcel& request, Parcel* reply) {
    ListRequest list;
    EXPECT_EQ(readListRequest(request, &list), STATUS_OK);
    EXPECT_EQ(list.after.has_value(), answered > 0);
    std::vector<String16> names;
    for (size_t i = 0; i < count; ++i) names.push_back(numbered(answered * count + i));
    if (answered > 0 && list.after) {
      EXPECT_EQ(*list.after, numbered(answered * count - 1));
    }
    std::vector<const String16*> page;
    for (const String16& name : names) page.push_back(&name);
    return writeListReply(page, answered + 1 < pages, reply);
  };
}

TEST(ServiceManagerClientListTest, AManagerThatNeverEndsItsListingCostsNoMoreThanTheCaps) {
  constexpr size_t kNamesPerPage = 4096;
  constexpr size_t kPagesToNameCap = ServiceManagerClient::kMaxListedNames / kNamesPerPage;
  static_assert(kPagesToNameCap * kNamesPerPage == ServiceManagerClient::kMaxListedNames);
  const String16 only("a");
  const auto samePageAgain = [&only](size_t, const Parcel&, Parcel* reply) {
    return writeListReply({&only}, true, reply);
  };
  const auto errorOnSecondPage = [&only](size_t answered, const Parcel&, Parcel* reply) {
    return answered == 0 ? writeListReply({&only}, true, reply) : STATUS_BUSY;
  };
  const struct {
    const char* name;
    FakeManager::Answer answer;
    Status expected;
    size_t answered;
    size_t listed;
  } cases[] = {
      {"a listing of three pages", pagesOf(2, 3), STATUS_OK, 3, 6},
      // Exactly the most names are taken; the page past them is refused on its count, before any of its
      // names is held.
      {"endless pages of many names", pagesOf(kNamesPerPage, SIZE_MAX), STATUS_MESSAGE_TOO_LARGE,
       kPagesToNameCap + 1, 0},
      {"endless pages of one name", pagesOf(1, SIZE_MAX), STATUS_MESSAGE_TOO_LARGE,
       ServiceManagerClient::kMaxListPages, 0},
      {"the same page again", samePageAgain, STATUS_BAD_MESSAGE, 2, 0},
      {"an error on the second page", errorOnSecondPage, STATUS_BUSY, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager manager(c.answer);
    sp<ServiceManagerClient> client = ServiceManagerClient::connect(manager.address());
    ASSERT_NE(client, nullptr);
    Vector<String16> names{String16("left over")};
    EXPECT_EQ(client->listServiceNames(&names), c.expected);
    EXPECT_EQ(names.size(), c.listed);
    client.clear();
    // Nothing was asked for after the page that ended the listing.
    EXPECT_EQ(manager.answered(), c.answered);
  }
  // Through the directory's interface, a failed listing is an empty one.
  FakeManager failing(errorOnSecondPage);
  const sp<IServiceDirectory> directory = ServiceManagerClient::connect(failing.address());
  ASSERT_NE(directory, nullptr);
  EXPECT_TRUE(directory->listServiceNames().empty());
}

TEST(ServiceManagerClientTest, ALostConnectionIsToldApartFromTheManagersAnswer) {
  // The manager answers one reach request and hangs up on the next.
  FakeManager manager(
      [](size_t answered, const Parcel&, Parcel*) { return answered == 0 ? STATUS_DEAD_OBJECT : kHangUp; });
  const sp<ServiceManagerClient> client = ServiceManagerClient::connect(manager.address());
  ASSERT_NE(client, nullptr);
  sp<ProcessConnection> connection;
  EXPECT_EQ(client->reachProcess(42, &connection), STATUS_DEAD_OBJECT);
  EXPECT_TRUE(client->isConnected());
  EXPECT_NE(client->reachProcess(42, &connection), STATUS_OK);
  EXPECT_FALSE(client->isConnected());
}

TEST(ServiceManagerClientTest, ThreadsCallAtOnceAndEachGetsItsOwnAnswer) {
  // The manager holds the first request until the second has come: it is sent while the first waits.
  for (const auto& [hangUp, answer] : {std::pair{false, ManagerAnswer::kAtConnect},
                                       {true, ManagerAnswer::kAtConnect},
                                       {false, ManagerAnswer::kWithFirstRequest},
                                       {true, ManagerAnswer::kWithFirstRequest}}) {
    SCOPED_TRACE(hangUp ? "the manager hangs up on both" : "the manager answers both");
    SCOPED_TRACE(answer == ManagerAnswer::kAtConnect ? "answer at connect" : "answer with the first request");
    FakeManager manager(
        [hangUp](size_t, const Parcel& request, Parcel*) {
          ReachRequest reach;
          EXPECT_EQ(readReachRequest(request, &reach), STATUS_OK);
          return hangUp ? kHangUp : reach.process == 1 ? STATUS_NAME_NOT_FOUND : STATUS_PERMISSION_DENIED;
        },
        /*together=*/2);
    sp<ServiceManagerClient> client;
    ASSERT_EQ(ServiceManagerClient::connect(manager.address(), answer, &client), STATUS_OK);
    std::thread second([&] {
      sp<ProcessConnection> connection;
      EXPECT_EQ(client->reachProcess(2, &connection), hangUp ? STATUS_DEAD_OBJECT : STATUS_PERMISSION_DENIED);
    });
    sp<ProcessConnection> connection;
    EXPECT_EQ(client->reachProcess(1, &connection), hangUp ? STATUS_DEAD_OBJECT : STATUS_NAME_NOT_FOUND);
    second.join();
    EXPECT_EQ(client->isConnected(), !hangUp);
  }
}

TEST(ServiceManagerClientTest, AManagerThatTakesConnectionsAndSaysNothingIsNoManagerAtEitherAnswer) {
  // A listener nobody accepts from: the kernel completes connections to it, and nothing ever answers.
  std::unique_ptr<TemporaryFolder> folder;
  ASSERT_EQ(TemporaryFolder::create("tessil-client-test", &folder), STATUS_OK);
  std::unique_ptr<UnixListener> silent;
  ASSERT_EQ(UnixListener::open(folder->path() + "/servicemanager", &silent), STATUS_OK);
  sp<ServiceManagerClient> client;
  EXPECT_EQ(ServiceManagerClient::connect(silent->path(), ManagerAnswer::kAtConnect, &client),
            STATUS_TIMED_OUT);
  EXPECT_EQ(client, nullptr);

  ASSERT_EQ(ServiceManagerClient::connect(silent->path(), ManagerAnswer::kWithFirstRequest, &client),
            STATUS_OK);
  Vector<String16> names;
  EXPECT_EQ(client->listServiceNames(&names), STATUS_TIMED_OUT);
  EXPECT_EQ(client->awaitAnswer(), STATUS_TIMED_OUT);
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(client->findService(String16("echo")), nullptr);
}

TEST(ServiceManagerClientTest, TheFirstRequestTravelsWithThePingAndLaterOnesAlone) {
  FakeManager manager([](size_t, const Parcel&, Parcel* reply) {
    const String16 first("a"), second("b");
    return writeListReply({&first, &second}, /*more=*/false, reply);
  });
  sp<ServiceManagerClient> client;
  ASSERT_EQ(ServiceManagerClient::connect(manager.address(), ManagerAnswer::kWithFirstRequest, &client),
            STATUS_OK);
  for (int round = 0; round < 2; ++round) {
    Vector<String16> names;
    EXPECT_EQ(client->listServiceNames(&names), STATUS_OK);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(client->awaitAnswer(), STATUS_OK);
  }
  client.clear();
  EXPECT_EQ(manager.answered(), 2u);
}

}  // namespace
}  // namespace tessil
