#include "tessil/transport/connection_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "tessil/transport/frame_codec.h"
#include "tessil/transport/socket.h"

namespace tessil {
namespace {

constexpr long long kPatience = 20000;

// Answers every request with `replySize` bytes and `replyDescriptors` descriptors, and counts what it handled
// and the descriptors that came with it.
class Answering : public ConnectionServer::Owner {
 public:
  Status handleRequest(uint64_t id, Frame& request, Parcel* reply,
                       std::vector<UniqueFd>* descriptors) override {
    ++handled;
    descriptorsTaken += request.descriptors.size();
    if (onRequest) onRequest(id, request);
    std::vector<uint8_t> bytes(replySize, 7);
    reply->setData(bytes.data(), bytes.size());
    for (size_t i = 0; i < replyDescriptors; ++i)
      descriptors->emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return static_cast<Status>(request.code);
  }
  void connectionClosed(uint64_t id) override { closed.push_back(id); }

  size_t replySize = 0;
  size_t replyDescriptors = 0;
  int handled = 0;
  std::function<void(uint64_t id, const Frame& request)> onRequest;
  size_t descriptorsTaken = 0;
  std::vector<uint64_t> closed;
};

class ConnectionServerTest : public ::testing::Test {
 protected:
  void start(const ConnectionServer::Limits& limits) {
    ASSERT_EQ(ConnectionServer::create(limits, &owner_, &server_), STATUS_OK);
  }
  // A connection served by the server, and the peer's end.
  uint64_t connect(UniqueFd* peer) {
    UniqueFd served;
    EXPECT_EQ(makeSocketPair(&served, peer), STATUS_OK);
    uint64_t id = 0;
    EXPECT_EQ(server_->addConnection(std::move(served), &id), STATUS_OK);
    return id;
  }
  // Serves until `done` holds, waking at least every few milliseconds so that clocks are looked at.
  template <typename Condition>
  bool serveUntil(Condition done) {
    const Deadline patience = Deadline::afterMilliseconds(kPatience);
    bool stopped = false;
    while (!done()) {
      if (patience.expired()) return false;
      EXPECT_EQ(server_->runOnce(Deadline::afterMilliseconds(5), &stopped), STATUS_OK);
    }
    return true;
  }
  static void send(int fd, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  Answering owner_;
  std::unique_ptr<ConnectionServer> server_;
};

std::vector<uint8_t> request(uint32_t code, size_t payloadSize = 0) {
  std::vector<uint8_t> payload(payloadSize, 1);
  return encodeFrame(FrameKind::kTransaction, code, 0, 0, payload.data(), payload.size());
}

// Requests of these codes, one after the other, then `tail`.
std::vector<uint8_t> requests(std::initializer_list<uint32_t> codes, const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> bytes;
  for (uint32_t code : codes) {
    const std::vector<uint8_t> one = request(code);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

TEST_F(ConnectionServerTest, HalfAFrameIsClosedAfterTheLimitUnlessTheServerIsTheOneNotReading) {
  ConnectionServer::Limits limits;
  limits.partialFrameMilliseconds = 100;
  limits.replyBacklogBytes = 64 * 1024;
  start(limits);
  owner_.replySize = 256 * 1024;
  // `backedUp` sends requests whose replies it does not read, then the start of one more frame: the server
  // stops reading it, so that frame cannot be finished, however well the peer behaves.
  UniqueFd backedUp;
  const uint64_t backedUpId = connect(&backedUp);
  const std::vector<uint8_t> last = request(2, 100);
  send(backedUp.get(), requests({1, 1, 1, 1, 1, 1, 1, 1}, {last.begin(), last.begin() + 30}));
  ASSERT_TRUE(serveUntil([&] { return owner_.handled > 0; }));
  // `stalled` starts a frame later and stops sending while it is being read.
  UniqueFd stalled;
  const uint64_t stalledId = connect(&stalled);
  send(stalled.get(), std::vector<uint8_t>(last.begin(), last.begin() + 30));
  ASSERT_TRUE(serveUntil([&] { return !server_->hasConnection(stalledId); }));
  EXPECT_TRUE(server_->hasConnection(backedUpId));

  // Once the peer reads its replies, the rest of its frame goes in and every request is answered.
  send(backedUp.get(), std::vector<uint8_t>(last.begin() + 30, last.end()));
  int replies = 0;
  Channel reader(std::move(backedUp));
  ASSERT_TRUE(serveUntil([&] {
    Frame frame;
    (void)reader.receiveAvailable(1 << 20);
    while (reader.takeFrame(&frame)) {
      EXPECT_EQ(frame.sequence, static_cast<uint32_t>(++replies));
    }
    return replies == 9;
  }));
  EXPECT_TRUE(server_->hasConnection(backedUpId));
}

TEST_F(ConnectionServerTest, InputHeldForAllConnectionsIsBoundedAndNewFramesWaitForRoom) {
  ConnectionServer::Limits limits;
  limits.heldInputBytes = 1024 * 1024;
  limits.partialFrameMilliseconds = 200;
  start(limits);
  // Peers that announce frames of almost the largest size, send a little of each and stop.
  const std::vector<uint8_t> big = request(1, kMaxParcelSize - 8);
  std::vector<UniqueFd> hoarders(8);
  std::vector<uint64_t> hoarderIds;
  for (UniqueFd& hoarder : hoarders) {
    hoarderIds.push_back(connect(&hoarder));
    send(hoarder.get(), std::vector<uint8_t>(big.begin(), big.begin() + 4096));
  }
  size_t mostHeld = 0;
  ASSERT_TRUE(serveUntil([&] {
    mostHeld = std::max(mostHeld, server_->heldInputBytes());
    return server_->heldInputBytes() >= limits.heldInputBytes;
  }));
  UniqueFd good;
  const uint64_t goodId = connect(&good);
  send(good.get(), request(5));
  // The good peer's request is served once the stalled frames that filled the budget have been closed.
  ASSERT_TRUE(serveUntil([&] {
    mostHeld = std::max(mostHeld, server_->heldInputBytes());
    return owner_.handled == 1;
  }));
  EXPECT_LE(mostHeld, limits.heldInputBytes + big.size());
  EXPECT_FALSE(owner_.closed.empty());
  EXPECT_TRUE(server_->hasConnection(goodId));
  // Every stalled frame is closed in the end, and what they held is given back.
  ASSERT_TRUE(serveUntil([&] { return owner_.closed.size() == hoarders.size(); }));
  EXPECT_EQ(server_->heldInputBytes(), 0u);
}

TEST_F(ConnectionServerTest, PeersHeldBackByTheirRepliesLeaveRoomForANewcomer) {
  // Four peers wait for a deferred reply (code 50) or do not read their replies, with 8 bytes of a frame of
  // the largest size behind that the server does not read; then a newcomer sends a request.
  const std::vector<uint8_t> big = request(2, kMaxParcelSize);
  const struct {
    const char* name;
    uint32_t code;
    size_t replySize, replyTotal;
  } cases[] = {{"deferred", 50, 0, 16 << 20},
               {"replies unread", 1, kMaxParcelSize, 16 << 20},
               {"replies unread past their total, closed after the limit", 1, kMaxParcelSize, 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionServer::Limits limits;
    limits.heldInputBytes = 4 << 20;
    limits.queuedReplyBytesTotal = c.replyTotal;
    limits.partialFrameMilliseconds = 200;
    start(limits);
    owner_.replySize = c.replySize;
    owner_.onRequest = [this](uint64_t id, const Frame& frame) {
      if (frame.code == 50) server_->deferReply(id);
    };
    std::vector<UniqueFd> peers(5);
    uint64_t newcomer = 0;
    for (UniqueFd& peer : peers) newcomer = connect(&peer);
    size_t mostQueued = 0;
    const auto served = [&](int handled) {
      return serveUntil([&] {
        mostQueued = std::max(mostQueued, server_->queuedReplyBytes());
        return owner_.handled == handled;
      });
    };
    for (size_t i = 0; i < 4; ++i) send(peers[i].get(), requests({c.code}, {big.begin(), big.begin() + 8}));
    ASSERT_TRUE(served(4));
    send(peers[4].get(), request(5));
    EXPECT_TRUE(served(5));
    EXPECT_TRUE(server_->hasConnection(newcomer));
    EXPECT_LE(mostQueued, c.replyTotal + kMaxParcelSize + kFrameHeaderSize);
    server_.reset();
    owner_ = Answering();
  }
}

TEST_F(ConnectionServerTest, PeersNotReadThatFillTheInputBudgetWithRequestsAreClosedAfterTheLimit) {
  // Four peers wait for a deferred reply with three whole requests decoded behind it, more than the input
  // budget holds together; the server reads none of them while their replies are deferred.
  ConnectionServer::Limits limits;
  limits.heldInputBytes = 512 * 1024;
  limits.partialFrameMilliseconds = 200;
  start(limits);
  owner_.onRequest = [this](uint64_t id, const Frame& frame) {
    if (frame.code == 50) server_->deferReply(id);
  };
  std::vector<UniqueFd> peers(5);
  std::vector<uint64_t> ids;
  for (UniqueFd& peer : peers) ids.push_back(connect(&peer));
  std::vector<uint8_t> held = request(50);
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> one = request(1, 60 * 1024);
    held.insert(held.end(), one.begin(), one.end());
  }
  for (size_t i = 0; i < 4; ++i) send(peers[i].get(), held);
  ASSERT_TRUE(serveUntil([&] { return owner_.handled == 4; }));
  ASSERT_GE(server_->heldInputBytes(), limits.heldInputBytes);
  send(peers[4].get(), request(5));
  EXPECT_TRUE(serveUntil([&] { return owner_.handled >= 5 && server_->hasConnection(ids[4]); }));
  EXPECT_LT(server_->heldInputBytes(), limits.heldInputBytes);
}

size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(ConnectionServerTest, RequestDescriptorsReachTheOwnerOnlyWhereAcceptedAndReplyDescriptorsGoOut) {
  constexpr size_t kMost = kMaxFrameDescriptors;
  const struct {
    const char* name;
    bool accepts;
    uint16_t announced;
    size_t sent;
    bool lost;
    bool oneWay;
    size_t replyDescriptors;
    // What follows: whether the connection stays, what the owner took (-1: it was not asked), and the reply.
    bool stays;
    int taken;
    Status status;
    size_t replied;
  } cases[] = {
      {"none, where none are accepted", false, 0, 0, false, false, 0, true, 0, 9, 0},
      {"two, where none are accepted", false, 2, 2, false, false, 0, false, -1, STATUS_OK, 0},
      {"lost, where none are accepted", false, 2, 0, true, false, 0, false, -1, STATUS_OK, 0},
      {"two, where they are accepted", true, 2, 2, false, false, 0, true, 2, 9, 0},
      {"16 one way", true, kMost, kMost, false, true, 0, true, static_cast<int>(kMost), STATUS_OK, 0},
      {"lost", true, 3, 1, true, false, 0, true, -1, STATUS_NO_MEMORY, 0},
      {"lost one way", true, 3, 0, true, true, 0, true, -1, STATUS_OK, 0},
      {"16 in the reply", false, 0, 0, false, false, kMost, true, 0, 9, kMost},
      {"17 in the reply", true, 0, 0, false, false, kMost + 1, true, 0, STATUS_MESSAGE_TOO_LARGE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionServer::Limits limits;
    limits.acceptsDescriptors = c.accepts;
    start(limits);
    owner_ = Answering();
    owner_.replySize = 4;
    owner_.replyDescriptors = c.replyDescriptors;
    const size_t before = openDescriptors();
    {
      UniqueFd peer;
      const uint64_t id = connect(&peer);
      std::vector<UniqueFd> descriptors;
      for (size_t i = 0; i < c.sent; ++i) descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      std::vector<uint8_t> bytes = encodeFrame(FrameKind::kTransaction, 9, c.oneWay ? kFrameFlagOneWay : 0, 0,
                                               nullptr, 0, c.announced);
      // A request without descriptors after it: the connection goes on, or not, past the one tried.
      const std::vector<uint8_t> next = request(5);
      EXPECT_EQ(server_->feed(id, bytes.data(), bytes.size(), std::move(descriptors), c.lost), c.stays);
      owner_.replyDescriptors = 0;
      if (c.stays) {
        EXPECT_TRUE(server_->feed(id, next.data(), next.size()));
      }
      EXPECT_EQ(owner_.handled, (c.taken >= 0 ? 1 : 0) + (c.stays ? 1 : 0));
      EXPECT_EQ(owner_.descriptorsTaken, static_cast<size_t>(std::max(c.taken, 0)));
      Channel reader(std::move(peer), Channel::DescriptorPolicy::kAny);
      Frame frame;
      if (c.stays && !c.oneWay) {
        ASSERT_EQ(reader.receiveFrame(&frame, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
        EXPECT_EQ(frame.status, c.status);
        EXPECT_EQ(frame.payload.size(), c.taken >= 0 && c.status != STATUS_MESSAGE_TOO_LARGE ? 4u : 0u);
        EXPECT_EQ(frame.descriptors.size(), c.replied);
      }
      const Status last = reader.receiveFrame(&frame, Deadline::afterMilliseconds(kPatience));
      EXPECT_EQ(last, c.stays ? STATUS_OK : STATUS_DEAD_OBJECT);
      if (c.stays) {
        EXPECT_EQ(frame.status, 5);
      }
      frame = Frame();
      server_->closeConnection(id);
    }
    // Whatever was refused, taken by the owner or sent with a reply is closed by now.
    EXPECT_EQ(openDescriptors(), before);
    server_.reset();
  }
}

TEST_F(ConnectionServerTest, RequestsPastTheWaitingCapAreAnsweredTooManyRequestsInTheirTurn) {
  ConnectionServer::Limits limits;
  limits.outstandingRequests = 3;
  start(limits);
  owner_.replySize = 512 * 1024;
  UniqueFd peer;
  const uint64_t id = connect(&peer);
  const std::vector<uint8_t> bytes = requests({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // Fed as one read: the first reply fills the socket and backs up, so the rest wait behind it.
  ASSERT_TRUE(server_->feed(id, bytes.data(), bytes.size()));
  Channel reader(std::move(peer));
  std::vector<Status> answers;
  ASSERT_TRUE(serveUntil([&] {
    Frame frame;
    (void)reader.receiveAvailable(1 << 20);
    while (reader.takeFrame(&frame)) answers.push_back(frame.status);
    return answers.size() == 10;
  }));
  std::vector<Status> expected = {1, 2, 3, 4};
  expected.resize(10, STATUS_TOO_MANY_REQUESTS);
  EXPECT_EQ(answers, expected);
  EXPECT_EQ(owner_.handled, 4);
}

TEST_F(ConnectionServerTest, ADeferredReplyHoldsTheConnectionBackAndGoesOutInItsTurn) {
  start({});
  constexpr uint32_t kDefer = 50;
  constexpr uint32_t kComplete = 51;
  std::map<uint64_t, int> handledOf;
  uint64_t deferred = 0;
  Status completed = STATUS_OK;
  owner_.onRequest = [&](uint64_t id, const Frame& frame) {
    ++handledOf[id];
    if (frame.code == kDefer) {
      server_->deferReply(id);
      deferred = id;
    }
    if (frame.code == kComplete) completed = server_->completeDeferredReply(deferred, Status(7), Parcel());
  };
  UniqueFd waiterEnd, otherEnd;
  const uint64_t waiter = connect(&waiterEnd);
  const uint64_t other = connect(&otherEnd);
  Channel waiterChannel(std::move(waiterEnd));
  Channel otherChannel(std::move(otherEnd));
  std::vector<uint32_t> waiterSequences;
  const auto answers = [&](Channel& channel, std::vector<Status>* statuses) {
    Frame frame;
    (void)channel.receiveAvailable(1 << 20);
    while (channel.takeFrame(&frame)) {
      if (&channel == &waiterChannel) waiterSequences.push_back(frame.sequence);
      statuses->push_back(frame.status);
    }
  };

  // A one-way request cannot be deferred; the next one is, and those behind it wait.
  send(waiterChannel.fd(), encodeFrame(FrameKind::kTransaction, kDefer, kFrameFlagOneWay, 0, nullptr, 0));
  send(waiterChannel.fd(), requests({kDefer, 3}));
  ASSERT_TRUE(serveUntil([&] { return handledOf[waiter] == 2; }));
  send(waiterChannel.fd(), request(4));
  send(otherChannel.fd(), request(9));
  std::vector<Status> waiterAnswers, otherAnswers;
  ASSERT_TRUE(serveUntil([&] {
    answers(otherChannel, &otherAnswers);
    return otherAnswers.size() == 1;
  }));
  answers(waiterChannel, &waiterAnswers);
  EXPECT_TRUE(waiterAnswers.empty());
  EXPECT_EQ(handledOf[waiter], 2);

  // Completed while another connection's request is handled: the waiter is answered in order, then served.
  send(otherChannel.fd(), request(kComplete));
  ASSERT_TRUE(serveUntil([&] {
    answers(waiterChannel, &waiterAnswers);
    return waiterAnswers.size() == 3;
  }));
  EXPECT_EQ(completed, STATUS_OK);
  EXPECT_EQ(waiterAnswers, (std::vector<Status>{Status(7), Status(3), Status(4)}));
  EXPECT_EQ(server_->completeDeferredReply(waiter, STATUS_OK, Parcel()), STATUS_NAME_NOT_FOUND);
  EXPECT_EQ(server_->completeDeferredReply(other, STATUS_OK, Parcel()), STATUS_NAME_NOT_FOUND);

  // Completed outside any request: the waiting request is handled before the call returns.
  send(waiterChannel.fd(), requests({kDefer, 5}));
  ASSERT_TRUE(serveUntil([&] { return handledOf[waiter] == 5; }));
  ASSERT_EQ(server_->completeDeferredReply(waiter, Status(8), Parcel()), STATUS_OK);
  EXPECT_EQ(handledOf[waiter], 6);
  ASSERT_TRUE(serveUntil([&] {
    answers(waiterChannel, &waiterAnswers);
    return waiterAnswers.size() == 5;
  }));
  EXPECT_EQ(waiterAnswers[3], Status(8));
  EXPECT_EQ(waiterAnswers[4], Status(5));
  // The one-way request took the first sequence number.
  EXPECT_EQ(waiterSequences, (std::vector<uint32_t>{2, 3, 4, 5, 6}));

  // A hang-up while deferred closes the connection all the same.
  send(waiterChannel.fd(), request(kDefer));
  ASSERT_TRUE(serveUntil([&] { return handledOf[waiter] == 7; }));
  ::shutdown(waiterChannel.fd(), SHUT_RDWR);
  ASSERT_TRUE(serveUntil([&] { return !server_->hasConnection(waiter); }));
  EXPECT_EQ(owner_.closed, std::vector<uint64_t>{waiter});
  EXPECT_EQ(server_->completeDeferredReply(waiter, STATUS_OK, Parcel()), STATUS_NAME_NOT_FOUND);
}

TEST_F(ConnectionServerTest, RepliesInAnyOrderGoOutAsCompletedFromAnyThreadUpToTheDeferredCap) {
  ConnectionServer::Limits limits;
  limits.repliesInAnyOrder = true;
  limits.outstandingRequests = 2;
  start(limits);
  std::vector<ConnectionServer::DeferredReplyId> deferred;
  owner_.onRequest = [&](uint64_t id, const Frame& frame) {
    if (frame.code == 50) deferred.push_back(server_->deferReply(id));
  };
  UniqueFd peer;
  const uint64_t id = connect(&peer);
  const std::vector<uint8_t> bytes = requests({50, 3, 50});
  ASSERT_TRUE(server_->feed(id, bytes.data(), bytes.size()));
  // Two replies deferred: the connection is not read.
  send(peer.get(), request(4, 100));
  bool stopped = false;
  for (int turn = 0; turn < 3; ++turn)
    ASSERT_EQ(server_->runOnce(Deadline::afterMilliseconds(10), &stopped), STATUS_OK);
  EXPECT_EQ(owner_.handled, 3);
  EXPECT_EQ(server_->heldInputBytes(), 0u);
  // Tasks queued by another thread while the loop takes them run once each, in order.
  int taken = 0;
  std::thread queuer([&] {
    for (int i = 0; i < 1000; ++i) server_->runOnLoop([&taken, i] { EXPECT_EQ(taken++, i); });
  });
  EXPECT_TRUE(serveUntil([&] { return taken == 1000; }));
  queuer.join();
  // Completed in reverse order by another thread, while the loop waits in run().
  std::vector<std::pair<uint32_t, Status>> replies;
  std::thread worker([&] {
    Channel reader(std::move(peer));
    for (const size_t which : {1, 0}) {
      // The task owns what it answers with, which cannot be copied.
      server_->runOnLoop([&, which, reply = Parcel()] {
        EXPECT_EQ(server_->completeDeferredReply(id, deferred[which].sequence, Status(10 + which), reply),
                  STATUS_OK);
      });
      Frame frame;
      while (replies.size() < (which == 1 ? 3u : 4u) &&
             reader.receiveFrame(&frame, Deadline::afterMilliseconds(kPatience)) == STATUS_OK)
        replies.emplace_back(frame.sequence, frame.status);
    }
    server_->requestStop();
  });
  EXPECT_EQ(server_->run(), STATUS_OK);
  worker.join();
  EXPECT_EQ(replies, (std::vector<std::pair<uint32_t, Status>>{{2, 3}, {3, 11}, {4, 4}, {1, 10}}));
  // A reply for nothing deferred, here for a connection gone, is dropped with its descriptors.
  server_->closeConnection(id);
  const size_t before = openDescriptors();
  std::vector<UniqueFd> descriptors;
  descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(
      server_->completeDeferredReply(id, deferred[0].sequence, STATUS_OK, Parcel(), std::move(descriptors)),
      STATUS_NAME_NOT_FOUND);
  EXPECT_EQ(openDescriptors(), before);
  // A task still queued when the server goes is destroyed without running.
  auto ran = std::make_shared<bool>(false);
  server_->runOnLoop([ran] { *ran = true; });
  server_.reset();
  EXPECT_FALSE(*ran);
  EXPECT_EQ(ran.use_count(), 1);
}

TEST_F(ConnectionServerTest, UnderTheOwnersLockAnotherThreadActsWhileTheLoopWaitsAndItsClocksAreKept) {
  ConnectionServer::Limits limits;
  limits.repliesInAnyOrder = true;
  limits.outstandingRequests = 1;
  limits.partialFrameMilliseconds = 100;
  start(limits);
  ConnectionServer::DeferredReplyId deferred;
  owner_.onRequest = [&](uint64_t id, const Frame&) { deferred = server_->deferReply(id); };
  UniqueFd peer;
  const uint64_t id = connect(&peer);
  // A deferred request and half of the next: the connection is not read, and the half frame's clock stands.
  const std::vector<uint8_t> next = request(2);
  const std::vector<uint8_t> bytes = requests({1}, {next.begin(), next.begin() + 10});
  ASSERT_TRUE(server_->feed(id, bytes.data(), bytes.size()));
  ASSERT_TRUE(deferred.valid());
  std::mutex lock;
  std::thread loop([&] {
    std::unique_lock state(lock);
    bool stopped = false;
    while (!stopped) ASSERT_EQ(server_->runOnce(Deadline::never(), &stopped, &state), STATUS_OK);
  });
  // This thread writes the reply while the loop waits with no deadline: the clock starts, and the loop must
  // wake to close the connection when it runs out.
  {
    std::lock_guard state(lock);
    EXPECT_EQ(server_->completeDeferredReply(id, deferred.sequence, STATUS_OK, Parcel()), STATUS_OK);
    server_->settleAfterAction();
  }
  Channel reader(std::move(peer));
  Frame frame;
  ASSERT_EQ(reader.receiveFrame(&frame, Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  EXPECT_EQ(frame.sequence, deferred.sequence);
  EXPECT_EQ(reader.receiveFrame(&frame, Deadline::afterMilliseconds(kPatience)), STATUS_DEAD_OBJECT);
  server_->requestStop();
  loop.join();
  EXPECT_EQ(owner_.closed, std::vector<uint64_t>{id});
}

}  // namespace
}  // namespace tessil
