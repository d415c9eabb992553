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

}  // namespace
}  // namespace tessil
