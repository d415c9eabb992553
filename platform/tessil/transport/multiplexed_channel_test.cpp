/*
 * Tests MultiplexedChannel over a socket pair, with a plain Channel acting as the peer. One test
 * checks that close wakes a caller that has no deadline and fails every later use. The other
 * checks that posted transactions go out together and that their replies, sent out of order, are
 * kept until awaited.
 */
#include "tessil/transport/multiplexed_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "tessil/transport/socket.h"

namespace tessil {
namespace {

TEST(MultiplexedChannelTest, ClosingWakesACallerThatWouldWaitForeverAndFailsEveryLaterCall) {
  UniqueFd ours, theirs;
  ASSERT_EQ(makeSocketPair(&ours, &theirs), STATUS_OK);
  MultiplexedChannel connection(std::move(ours), Channel::DescriptorPolicy::kRefuse);
  Channel peer(std::move(theirs));
  std::thread caller([&] {
    Frame reply;
    EXPECT_EQ(connection.call(0, 1, 0, nullptr, 0, {}, Deadline::never(), &reply), STATUS_DEAD_OBJECT);
  });
  // The request has gone out, so the caller waits for its reply.
  Frame request;
  // Once the peer has the request, the caller has finished sending and is blocked waiting for a
  // reply that only close can end.
  EXPECT_EQ(peer.receiveFrame(&request, Deadline::afterMilliseconds(30000)), STATUS_OK);
  connection.close();
  caller.join();
  EXPECT_TRUE(connection.isClosed());
  Frame reply;
  EXPECT_EQ(connection.call(0, 1, 0, nullptr, 0, {}, Deadline::never(), &reply), STATUS_DEAD_OBJECT);
  UniqueFd copy;
  EXPECT_EQ(connection.duplicateSocket(&copy), STATUS_DEAD_OBJECT);
  // Nothing more was sent: the peer sees the end of the stream.
  EXPECT_EQ(peer.receiveFrame(&request, Deadline::afterMilliseconds(30000)), STATUS_DEAD_OBJECT);
}

TEST(MultiplexedChannelTest, PostedTransactionsGoOutTogetherAndTheirRepliesWaitToBeAwaited) {
  UniqueFd ours, theirs;
  ASSERT_EQ(makeSocketPair(&ours, &theirs), STATUS_OK);
  MultiplexedChannel connection(std::move(ours), Channel::DescriptorPolicy::kRefuse);
  Channel peer(std::move(theirs));
  uint32_t first = 0, second = 0;
  ASSERT_EQ(connection.post(0, 7, nullptr, 0, &first), STATUS_OK);
  ASSERT_EQ(connection.post(0, 8, nullptr, 0, &second), STATUS_OK);
  std::thread answering([&] {
    // Both requests come before either is answered, and the replies go back in the other order.
    Frame requests[2];
    for (Frame& request : requests)
      ASSERT_EQ(peer.receiveFrame(&request, Deadline::afterMilliseconds(30000)), STATUS_OK);
    for (int i = 1; i >= 0; --i) {
      // Each reply carries its request's code as its status, so the 7 and 8 below show which reply
      // each await got.
      ASSERT_EQ(peer.queueFrame(FrameKind::kReply, requests[i].code, requests[i].sequence, nullptr, 0),
                STATUS_OK);
    }
    EXPECT_EQ(peer.sendAll(Deadline::afterMilliseconds(30000)), STATUS_OK);
  });
  Frame reply;
  // This await sends both posted requests. The reply to the second comes first and is kept for its
  // own await.
  EXPECT_EQ(connection.await(first, Deadline::afterMilliseconds(30000), &reply), STATUS_OK);
  EXPECT_EQ(reply.status, 7);
  answering.join();
  EXPECT_EQ(connection.await(second, Deadline::afterMilliseconds(30000), &reply), STATUS_OK);
  EXPECT_EQ(reply.status, 8);
  // An await removes its transaction, so awaiting the same sequence again finds nothing.
  EXPECT_EQ(connection.await(second, Deadline::afterMilliseconds(30000), &reply), STATUS_BAD_VALUE);
  EXPECT_FALSE(connection.isClosed());
}

}  // namespace
}  // namespace tessil
