/*
 * Tests RemoteQuarn against a peer played by hand over a socket pair: the test reads and writes
 * frames on the peer's Channel while the object sends through its ProcessConnection. The cases
 * cover what a transaction frame carries, one-way calls, a peer that hangs up, deadlines taken
 * from environment variables, refusal of oversized parcels and of an unconnected object, answers
 * that fit no request, and several threads calling at once over one connection.
 */
#include "tessil/ipc/remote_quarn.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tessil/ipc/transaction_deadline.h"
#include "tessil/transport/socket.h"

namespace tessil {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A remote object over a socket pair whose other end the test plays by hand.
struct RemoteAndPeer {
  // The object has handle 0 and process id 0. The Channel owns the other end, so resetting peer
  // hangs up on the object.
  RemoteAndPeer() {
    UniqueFd ours, theirs;
    EXPECT_EQ(makeSocketPair(&ours, &theirs), STATUS_OK);
    connection = sp<ProcessConnection>::make(std::move(ours));
    remote = sp<RemoteQuarn>::make(connection, 0);
    peer = std::make_unique<Channel>(std::move(theirs));
  }
  sp<ProcessConnection> connection;
  sp<RemoteQuarn> remote;
  std::unique_ptr<Channel> peer;
};

// The variable is set for the scope and unset afterwards, not restored to any earlier value.
class ScopedTimeout {
 public:
  ScopedTimeout(const char* variable, const char* value) : variable_(variable) { setenv(variable, value, 1); }
  ~ScopedTimeout() { unsetenv(variable_); }

 private:
  const char* variable_;
};

TEST(RemoteQuarnTest, CarriesCodeFlagsRequestAndTheReplysStatusAndParcel) {
  RemoteAndPeer pair;
  std::thread peer([&] {
    Frame request;
    ASSERT_EQ(pair.peer->receiveFrame(&request, Deadline::afterMilliseconds(10000)), STATUS_OK);
    EXPECT_EQ(request.kind, FrameKind::kTransaction);
    EXPECT_EQ(request.code, 77u);
    EXPECT_EQ(request.flags, 0u);
    Parcel reply;
    // The reply echoes the request's payload and appends 9, so the caller sees 5 then 9, 8 bytes
    // in all.
    reply.writePadded(request.payload.data(), request.payload.size());
    reply.writeInt32(9);
    // -1234 travels as a uint32 in the frame and must come back to the caller as the same negative
    // status.
    EXPECT_EQ(pair.peer->queueFrame(FrameKind::kReply, static_cast<uint32_t>(-1234), request.sequence,
                                    reply.data(), reply.dataSize()),
              STATUS_OK);
    EXPECT_EQ(pair.peer->sendAll(Deadline::afterMilliseconds(10000)), STATUS_OK);
  });
  Parcel request, reply;
  request.writeInt32(5);
  EXPECT_EQ(pair.remote->sendTransaction(77, request, &reply, 0), -1234);
  peer.join();
  EXPECT_EQ(reply.dataSize(), 8u);
  EXPECT_EQ(reply.readInt32(), 5);
  EXPECT_EQ(reply.readInt32(), 9);
}

TEST(RemoteQuarnTest, AOneWayTransactionDoesNotWait) {
  RemoteAndPeer pair;
  Parcel request;
  // With FLAG_ONE_WAY and no reply parcel, the call returns before the peer reads anything; the
  // frame is read afterwards.
  EXPECT_EQ(pair.remote->sendTransaction(3, request, nullptr, FLAG_ONE_WAY), STATUS_OK);
  Frame sent;
  ASSERT_EQ(pair.peer->receiveFrame(&sent, Deadline::afterMilliseconds(10000)), STATUS_OK);
  EXPECT_EQ(sent.flags, FLAG_ONE_WAY);
}

TEST(RemoteQuarnTest, APeerThatDiesWhileTheCallerWaitsIsADeadObjectAtOnce) {
  RemoteAndPeer pair;
  ScopedTimeout timeout(kTransactionTimeoutVariable, "60000");
  std::thread peer([&] {
    Frame request;
    ASSERT_EQ(pair.peer->receiveFrame(&request, Deadline::afterMilliseconds(10000)), STATUS_OK);
    // Closing the peer's end after reading the request is the hang-up the waiting caller must
    // notice.
    pair.peer.reset();
  });
  Parcel request, reply;
  const auto start = steady_clock::now();
  EXPECT_EQ(pair.remote->sendTransaction(1, request, &reply, 0), STATUS_DEAD_OBJECT);
  peer.join();
  // Far below the deadline of a minute: the hang-up ends the wait, not the clock.
  EXPECT_LT(steady_clock::now() - start, milliseconds(30000));
  // A failed call leaves the reply parcel empty.
  EXPECT_EQ(reply.dataSize(), 0u);
  // Once the peer is gone, the connection stays dead for later calls.
  EXPECT_EQ(pair.remote->sendTransaction(1, request, &reply, 0), STATUS_DEAD_OBJECT);
}

TEST(RemoteQuarnTest, DeadlinesComeFromTheEnvironmentAndTheDescriptorQueryHasItsOwn) {
  // Each case sets the deadline that should apply to 150 ms and the other to a minute, so a call
  // ending well under 30 s shows which variable was used. The third case shows the descriptor
  // query is also bounded by the transaction deadline.
  const struct {
    const char* name;
    uint32_t code;
    const char* transactionTimeout;
    const char* descriptorTimeout;
  } cases[] = {
      {"an ordinary transaction", 1, "150", "60000"},
      {"the descriptor query", DESCRIPTOR_QUERY_CODE, "60000", "150"},
      {"the descriptor query never outlasts a transaction", DESCRIPTOR_QUERY_CODE, "150", "60000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeout transaction(kTransactionTimeoutVariable, c.transactionTimeout);
    ScopedTimeout descriptor(kDescriptorQueryTimeoutVariable, c.descriptorTimeout);
    // Each case needs a fresh pair, since a timed-out connection refuses the next call. The peer
    // never answers here.
    RemoteAndPeer pair;
    Parcel request, reply;
    const auto start = steady_clock::now();
    EXPECT_EQ(pair.remote->sendTransaction(c.code, request, &reply, 0), STATUS_TIMED_OUT);
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(150));
    EXPECT_LT(took, milliseconds(30000));
    // Until the late reply comes, a later call fails at once.
    EXPECT_EQ(pair.remote->sendTransaction(c.code, request, &reply, 0), STATUS_TIMED_OUT);
  }
}

TEST(RemoteQuarnTest, RefusesWhatCannotTravel) {
  RemoteAndPeer pair;
  Parcel huge, reply;
  // Four bytes past kMaxParcelSize, so the limit itself is what gets tested.
  std::vector<uint8_t> bytes(kMaxParcelSize + 4);
  huge.setData(bytes.data(), bytes.size());
  EXPECT_EQ(pair.remote->sendTransaction(1, huge, &reply, 0), STATUS_MESSAGE_TOO_LARGE);
  // A connection made from an empty descriptor acts as dead from the first call.
  sp<RemoteQuarn> unconnected = sp<RemoteQuarn>::make(UniqueFd());
  Parcel request;
  EXPECT_EQ(unconnected->sendTransaction(1, request, &reply, 0), STATUS_DEAD_OBJECT);
}

TEST(RemoteQuarnTest, AnAnswerThatFitsNoRequestBreaksTheConnection) {
  // How the peer answers the first of two requests; the second request is never answered.
  const struct {
    const char* name;
    FrameKind kind;
    int answers;
    uint32_t sequenceOffset;
    Status first;
  } cases[] = {
      {"a transaction where a reply belongs", FrameKind::kTransaction, 1, 0, STATUS_BAD_MESSAGE},
      {"a reply to another request", FrameKind::kReply, 1, 1, STATUS_BAD_MESSAGE},
      {"the same request answered twice", FrameKind::kReply, 2, 0, STATUS_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteAndPeer pair;
    std::thread peer([&] {
      Frame request;
      ASSERT_EQ(pair.peer->receiveFrame(&request, Deadline::afterMilliseconds(10000)), STATUS_OK);
      for (int i = 0; i < c.answers; ++i) {
        EXPECT_EQ(pair.peer->queueFrame(c.kind, 0, request.sequence + c.sequenceOffset, nullptr, 0),
                  STATUS_OK);
      }
      EXPECT_EQ(pair.peer->sendAll(Deadline::afterMilliseconds(10000)), STATUS_OK);
    });
    Parcel request, reply;
    EXPECT_EQ(pair.remote->sendTransaction(1, request, &reply, 0), c.first);
    peer.join();
    // The second answer to the first request is never taken for the answer to the second.
    if (c.first == STATUS_OK) {
      EXPECT_EQ(pair.remote->sendTransaction(1, request, &reply, 0), STATUS_BAD_MESSAGE);
    }
    // After any such protocol error the connection is broken, and every later call is a dead
    // object.
    EXPECT_EQ(pair.remote->sendTransaction(1, request, &reply, 0), STATUS_DEAD_OBJECT);
  }
}

TEST(RemoteQuarnTest, ThreadsCallAtOnceOverOneConnectionWhichStaysWatchable) {
  // Four callers share one connection. The peer answers in reverse order, so each caller must get
  // the reply whose sequence matches its own request, checked through the echoed int.
  constexpr int kCallers = 4;
  // The peer takes every request, lets the socket be duplicated meanwhile, then answers last first or dies.
  for (const bool peerDies : {false, true}) {
    SCOPED_TRACE(peerDies ? "the peer dies" : "answers in reverse order");
    ScopedTimeout timeout(kTransactionTimeoutVariable, "60000");
    RemoteAndPeer pair;
    std::promise<void> received, watched;
    std::thread peer([&] {
      std::vector<Frame> requests(kCallers);
      for (Frame& request : requests) {
        EXPECT_EQ(pair.peer->receiveFrame(&request, Deadline::afterMilliseconds(30000)), STATUS_OK);
      }
      received.set_value();
      // Only a hang would take this long.
      EXPECT_EQ(watched.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
      // Returning the reset hangs up with every request still unanswered.
      if (peerDies) return pair.peer.reset();
      for (auto request = requests.rbegin(); request != requests.rend(); ++request) {
        EXPECT_EQ(pair.peer->queueFrame(FrameKind::kReply, STATUS_OK, request->sequence,
                                        request->payload.data(), request->payload.size()),
                  STATUS_OK);
      }
      EXPECT_EQ(pair.peer->sendAll(Deadline::afterMilliseconds(30000)), STATUS_OK);
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        Parcel request, reply;
        request.writeInt32(i);
        // 0 is the OK status, expected when the peer answers.
        EXPECT_EQ(pair.remote->sendTransaction(1, request, &reply, 0), peerDies ? STATUS_DEAD_OBJECT : 0);
        // When the peer dies, the test expects reading the empty reply to give 0.
        EXPECT_EQ(reply.readInt32(), peerDies ? 0 : i);
      });
    }
    // This waits until all four requests are in flight, so the socket is duplicated and checked
    // while every caller is blocked; the calls must not wait behind them.
    received.get_future().wait();
    UniqueFd watch;
    EXPECT_EQ(pair.connection->duplicateSocket(&watch), STATUS_OK);
    EXPECT_FALSE(pair.connection->isClosed(/*askKernel=*/true));
    watched.set_value();
    for (std::thread& caller : callers) caller.join();
    peer.join();
  }
}

}  // namespace
}  // namespace tessil
