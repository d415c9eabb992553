#include "tessil/transport/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "tessil/transport/frame_codec.h"
#include "tessil/transport/socket.h"

namespace tessil {
namespace {

struct ChannelPair {
  ChannelPair(bool firstAcceptsDescriptors = false, bool secondAcceptsDescriptors = false) {
    UniqueFd a, b;
    EXPECT_EQ(makeSocketPair(&a, &b), STATUS_OK);
    rawSecond = b.get();
    first = std::make_unique<Channel>(std::move(a), firstAcceptsDescriptors);
    second = std::make_unique<Channel>(std::move(b), secondAcceptsDescriptors);
  }
  std::unique_ptr<Channel> first;
  std::unique_ptr<Channel> second;
  int rawSecond = -1;
};

// A header with the given words as they travel, checked or not.
std::vector<uint8_t> header(uint32_t length, uint16_t kind, uint16_t descriptors, uint32_t first,
                            uint32_t second, uint32_t target = 0) {
  return encodeFrame(FrameHeader{length, kind, descriptors, first, second, target});
}

void writeRaw(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(ChannelTest, FramesTravelInOrderWithTheirWords) {
  ChannelPair pair;
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(
      pair.first->queueFrame(FrameKind::kTransaction, 7, 1, payload, sizeof payload, UniqueFd(), 0xA1B2C3D4),
      STATUS_OK);
  ASSERT_EQ(pair.first->queueFrame(FrameKind::kReply, static_cast<uint32_t>(-32), 9, nullptr, 0), STATUS_OK);
  EXPECT_EQ(pair.first->queuedBytes(), 20u + 5u + 20u);
  ASSERT_EQ(pair.first->sendAll(Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(pair.first->queuedBytes(), 0u);

  Frame frame;
  ASSERT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(frame.kind, FrameKind::kTransaction);
  EXPECT_EQ(frame.code, 7u);
  EXPECT_EQ(frame.flags, 1u);
  EXPECT_EQ(frame.target, 0xA1B2C3D4u);
  EXPECT_EQ(frame.sequence, 1u);
  EXPECT_EQ(frame.status, STATUS_OK);
  EXPECT_EQ(frame.payload, std::vector<uint8_t>(payload, payload + sizeof payload));
  ASSERT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(frame.kind, FrameKind::kReply);
  EXPECT_EQ(frame.status, -32);
  EXPECT_EQ(frame.sequence, 9u);
  EXPECT_EQ(frame.code, 0u);
  EXPECT_EQ(frame.flags, 0u);
  EXPECT_EQ(frame.target, 0u);
  EXPECT_TRUE(frame.payload.empty());
}

TEST(ChannelTest, ALargestFrameCrossesInPiecesAndOneMoreByteIsRefused) {
  ChannelPair pair;
  std::vector<uint8_t> payload(kMaxParcelSize);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(pair.first->queueFrame(FrameKind::kTransaction, 1, 0, payload.data(), payload.size() + 1),
            STATUS_MESSAGE_TOO_LARGE);
  ASSERT_EQ(pair.first->queueFrame(FrameKind::kTransaction, 1, 0, payload.data(), payload.size()), STATUS_OK);
  // Neither side can hold the whole frame in the socket: writes and reads take turns.
  Frame frame;
  bool received = false;
  const Deadline deadline = Deadline::afterMilliseconds(20000);
  while (!received && !deadline.expired()) {
    ASSERT_EQ(pair.first->flush(), STATUS_OK);
    const Status status = pair.second->receiveAvailable(1 << 20);
    ASSERT_TRUE(status == STATUS_OK || status == STATUS_WOULD_BLOCK) << statusDescription(status);
    received = pair.second->takeFrame(&frame);
  }
  ASSERT_TRUE(received);
  EXPECT_EQ(frame.payload, payload);
}

TEST(ChannelTest, BadHeadersCloseTheStreamBeforeAnythingLargeIsHeld) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    Status expected;
  } cases[] = {
      {"length 2^32-1", header(0xFFFFFFFFu, 1, 0, 0, 0), STATUS_MESSAGE_TOO_LARGE},
      {"length 2^31-1", header(0x7FFFFFFFu, 1, 0, 0, 0), STATUS_MESSAGE_TOO_LARGE},
      {"length one past the maximum", header(kMaxFrameLength + 1, 1, 0, 0, 0), STATUS_MESSAGE_TOO_LARGE},
      {"length shorter than a header", header(15, 1, 0, 0, 0), STATUS_BAD_MESSAGE},
      {"kind 0", header(16, 0, 0, 0, 0), STATUS_BAD_MESSAGE},
      {"unknown kind", header(16, 99, 0, 0, 0), STATUS_BAD_MESSAGE},
      {"two descriptors", header(16, 3, 2, 0, 0), STATUS_BAD_MESSAGE},
      {"a descriptor that never came", header(16, 3, 1, 0, 0), STATUS_BAD_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair pair(false, true);
    writeRaw(pair.first->fd(), c.bytes);
    EXPECT_EQ(pair.second->receiveAvailable(1 << 20), c.expected);
    EXPECT_LE(pair.second->pendingInputBytes(), 20u);
    Frame frame;
    EXPECT_FALSE(pair.second->takeFrame(&frame));
    // The stream stays bad: nothing after it is read.
    EXPECT_EQ(pair.second->receiveAvailable(1 << 20), c.expected);
  }
}

TEST(ChannelTest, AHeaderWithTheMaximumLengthWaitsForItsPayload) {
  ChannelPair pair;
  writeRaw(pair.first->fd(), header(kMaxFrameLength, 1, 0, 0, 0));
  EXPECT_EQ(pair.second->receiveAvailable(1 << 20), STATUS_OK);
  Frame frame;
  EXPECT_FALSE(pair.second->takeFrame(&frame));
  EXPECT_EQ(pair.second->pendingInputBytes(), 20u);
}

TEST(ChannelTest, DescriptorsTravelWithTheirFrames) {
  ChannelPair pair(false, true);
  UniqueFd readEnd, writeEnd;
  ASSERT_EQ(makeSocketPair(&readEnd, &writeEnd), STATUS_OK);
  ASSERT_EQ(pair.first->queueFrame(FrameKind::kReply, 0, 0, nullptr, 0), STATUS_OK);
  ASSERT_EQ(pair.first->queueFrame(FrameKind::kConnect, 0, 0, nullptr, 0, std::move(writeEnd)), STATUS_OK);
  EXPECT_EQ(pair.first->queuedDescriptors(), 1u);
  ASSERT_EQ(pair.first->sendAll(Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(pair.first->queuedDescriptors(), 0u);

  Frame frame;
  ASSERT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_FALSE(frame.descriptor.valid());
  ASSERT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(frame.kind, FrameKind::kConnect);
  ASSERT_TRUE(frame.descriptor.valid());
  EXPECT_EQ(::fcntl(frame.descriptor.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(frame.descriptor.get(), "x", 1), 1);
  char got = 0;
  ASSERT_EQ(::read(readEnd.get(), &got, 1), 1);
  EXPECT_EQ(got, 'x');
}

TEST(ChannelTest, OnlyAConnectedUnixStreamSocketIsTakenAsADescriptor) {
  const auto pipeEnd = [] {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    return UniqueFd(ends[0]);
  };
  const auto pairEnd = [](int type) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends), 0);
    ::close(ends[1]);
    return UniqueFd(ends[0]);
  };
  struct {
    const char* name;
    UniqueFd descriptor;
    Status expected;
  } cases[] = {
      {"a connected stream socket", pairEnd(SOCK_STREAM), STATUS_OK},
      {"a pipe", pipeEnd(), STATUS_BAD_MESSAGE},
      {"a file", UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)), STATUS_BAD_MESSAGE},
      {"a stream socket never connected", UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)),
       STATUS_BAD_MESSAGE},
      {"a connected datagram socket", pairEnd(SOCK_DGRAM), STATUS_BAD_MESSAGE},
      {"a connected sequenced-packet socket", pairEnd(SOCK_SEQPACKET), STATUS_BAD_MESSAGE},
      {"an internet stream socket", UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
       STATUS_BAD_MESSAGE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair pair(false, true);
    ASSERT_EQ(pair.first->queueFrame(FrameKind::kConnect, 0, 0, nullptr, 0, std::move(c.descriptor)),
              STATUS_OK);
    ASSERT_EQ(pair.first->sendAll(Deadline::afterMilliseconds(5000)), STATUS_OK);
    Frame frame;
    EXPECT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000)), c.expected);
    EXPECT_EQ(frame.descriptor.valid(), c.expected == STATUS_OK);
  }
}

TEST(ChannelTest, ADescriptorWhereNoneBelongsSpoilsTheStream) {
  ChannelPair pair(false, false);
  UniqueFd spare, other;
  ASSERT_EQ(makeSocketPair(&spare, &other), STATUS_OK);
  ASSERT_EQ(pair.first->queueFrame(FrameKind::kConnect, 1, 0, nullptr, 0, std::move(spare)), STATUS_OK);
  ASSERT_EQ(pair.first->sendAll(Deadline::afterMilliseconds(5000)), STATUS_OK);
  ASSERT_EQ(waitForEvents(pair.second->fd(), POLLIN, Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(pair.second->receiveAvailable(1 << 20), STATUS_BAD_MESSAGE);
  // The descriptor that came was closed: its peer sees the end of the stream once the kernel lets go of it.
  pair.second.reset();
  char byte;
  EXPECT_EQ(waitForEvents(other.get(), POLLIN, Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(::read(other.get(), &byte, 1), 0);
}

TEST(ChannelTest, APeerThatGoesAwayIsADeadObjectAndTimeoutsAreReported) {
  ChannelPair pair;
  Frame frame;
  EXPECT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(20)), STATUS_TIMED_OUT);
  // A frame that was complete before the end of the stream is still delivered.
  ASSERT_EQ(pair.first->queueFrame(FrameKind::kReply, 3, 0, nullptr, 0), STATUS_OK);
  ASSERT_EQ(pair.first->sendAll(Deadline::afterMilliseconds(5000)), STATUS_OK);
  pair.first.reset();
  ASSERT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(frame.status, 3);
  EXPECT_EQ(pair.second->receiveFrame(&frame, Deadline::never()), STATUS_DEAD_OBJECT);
  ASSERT_EQ(pair.second->queueFrame(FrameKind::kReply, 0, 0, nullptr, 0), STATUS_OK);
  EXPECT_EQ(pair.second->sendAll(Deadline::never()), STATUS_DEAD_OBJECT);
}

TEST(ChannelTest, SmallFramesShareOneWriteAndBadArgumentsAreRefused) {
  ChannelPair pair;
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_EQ(
        pair.first->queueFrame(FrameKind::kTransaction, i, 0, reinterpret_cast<const uint8_t*>("abc"), 3),
        STATUS_OK);
  }
  EXPECT_EQ(pair.first->queueFrame(FrameKind::kTransaction, 0, 0, nullptr, 1), STATUS_BAD_VALUE);
  ASSERT_EQ(pair.first->flush(), STATUS_OK);
  EXPECT_EQ(pair.first->queuedBytes(), 0u);
  for (uint32_t i = 0; i < 100; ++i) {
    Frame frame;
    ASSERT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000)), STATUS_OK);
    EXPECT_EQ(frame.code, i);
    EXPECT_EQ(frame.payload.size(), 3u);
  }
}

// A pipe whose write end travels as a descriptor: once every copy of it is closed, the read end sees the end.
struct Probe {
  Probe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
  }
  bool writeEndClosedEverywhere() {
    writeEnd.reset();
    pollfd probe{readEnd.get(), POLLIN, 0};
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP) != 0;
  }
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

std::vector<uint8_t> connectFrame(uint16_t descriptors) { return header(16, 3, descriptors, 7, 0); }

TEST(ChannelDescriptorTest, EachDescriptorMustComeWithTheReadThatStartsItsFrame) {
  const std::vector<uint8_t> withOne = connectFrame(1), withNone = connectFrame(0);
  std::vector<uint8_t> noneThenOne = withNone;
  noneThenOne.insert(noneThenOne.end(), withOne.begin(), withOne.end());
  const struct {
    const char* name;
    // Reads in order: bytes, and how many descriptors came with them.
    std::vector<std::pair<std::vector<uint8_t>, size_t>> reads;
    Status expected;
    size_t frames;
  } cases[] = {
      {"one with its frame", {{withOne, 1}}, STATUS_OK, 1},
      {"one with a frame that announces none before the one that does", {{noneThenOne, 1}}, STATUS_OK, 2},
      {"two with one read", {{withOne, 2}}, STATUS_BAD_MESSAGE, 0},
      {"one with a frame that announces none", {{withNone, 1}}, STATUS_BAD_MESSAGE, 0},
      {"one that comes after its frame started",
       {{std::vector<uint8_t>(withOne.begin(), withOne.begin() + 8), 0},
        {std::vector<uint8_t>(withOne.begin() + 8, withOne.end()), 1}},
       STATUS_BAD_MESSAGE,
       0},
      {"one ahead of its frame, in a read of its own", {{{}, 1}, {withOne, 0}}, STATUS_BAD_MESSAGE, 0},
      {"a frame announcing one that never came", {{withOne, 0}}, STATUS_BAD_MESSAGE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel channel(UniqueFd(), /*acceptsDescriptors=*/true);
    std::vector<Probe> probes;
    for (const auto& read : c.reads) {
      for (size_t i = 0; i < read.second; ++i) probes.emplace_back();
    }
    Status status = STATUS_OK;
    size_t next = 0;
    for (const auto& [bytes, count] : c.reads) {
      std::vector<UniqueFd> descriptors;
      for (size_t i = 0; i < count; ++i) {
        descriptors.emplace_back(::dup(probes[next++].writeEnd.get()));
      }
      status = channel.acceptBytes(bytes.data(), bytes.size(), std::move(descriptors));
      if (status != STATUS_OK) break;
    }
    EXPECT_EQ(status, c.expected);
    std::vector<Frame> frames;
    Frame frame;
    while (channel.takeFrame(&frame)) frames.push_back(std::move(frame));
    EXPECT_EQ(frames.size(), c.frames);
    frames.clear();
    if (status != STATUS_OK) {
      // Every descriptor that came with a refused stream is closed at once.
      for (Probe& probe : probes) EXPECT_TRUE(probe.writeEndClosedEverywhere());
    }
  }
}

TEST(ChannelDescriptorTest, MoreDescriptorsThanAMessageMayCarryAreAllClosed) {
  ChannelPair pair(false, true);
  std::vector<Probe> probes(kMaxDescriptorsPerMessage + 2);
  const std::vector<uint8_t> bytes = connectFrame(1);
  std::vector<int> descriptors;
  for (Probe& probe : probes) descriptors.push_back(probe.writeEnd.get());
  iovec data{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxDescriptorsPerMessage + 2))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
  std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  ASSERT_EQ(::sendmsg(pair.first->fd(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // The receiver has room for kMaxDescriptorsPerMessage: the control data is cut short (MSG_CTRUNC).
  EXPECT_EQ(pair.second->receiveAvailable(1 << 20), STATUS_BAD_MESSAGE);
  Frame frame;
  EXPECT_FALSE(pair.second->takeFrame(&frame));
  for (Probe& probe : probes) EXPECT_TRUE(probe.writeEndClosedEverywhere());
}

TEST(ChannelDescriptorTest, ADescriptorTheKernelCouldNotHandOverLeavesItsFrameAndTheStreamWhole) {
  const std::vector<uint8_t> connect = encodeFrame(FrameKind::kConnect, 0, 0, 0, nullptr, 0, true);
  const std::vector<uint8_t> reply = encodeFrame(FrameKind::kReply, 0, 1, 0, nullptr, 0);
  for (bool acceptsDescriptors : {true, false}) {
    SCOPED_TRACE(acceptsDescriptors);
    Channel channel(UniqueFd(), acceptsDescriptors);
    const Status lost = channel.acceptBytes(connect.data(), connect.size(), {}, /*descriptorLost=*/true);
    // Where no descriptor belongs, one that was sent at all breaks the stream.
    EXPECT_EQ(lost, acceptsDescriptors ? STATUS_OK : STATUS_BAD_MESSAGE);
    if (!acceptsDescriptors) continue;
    ASSERT_EQ(channel.acceptBytes(reply.data(), reply.size()), STATUS_OK);
    Frame frame;
    ASSERT_TRUE(channel.takeFrame(&frame));
    EXPECT_EQ(frame.kind, FrameKind::kConnect);
    EXPECT_TRUE(frame.descriptorLost);
    EXPECT_FALSE(frame.descriptor.valid());
    ASSERT_TRUE(channel.takeFrame(&frame));
    EXPECT_EQ(frame.kind, FrameKind::kReply);
    EXPECT_FALSE(frame.descriptorLost);
  }
}

}  // namespace
}  // namespace tessil
