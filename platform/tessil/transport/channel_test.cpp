/*
 * Tests Channel over real Unix socket pairs and, for the rules on which frame claims which
 * descriptors, by feeding acceptBytes directly on a channel with no socket. Descriptors that
 * arrive are matched to those sent by device and inode; leaks are found by counting /proc/self/fd
 * before and after, or with Probe pipes whose read end sees a hang-up once every copy of the write
 * end is closed. Where acceptance depends on the receiver's policy, each case runs under all three
 * policies.
 */
#include "tessil/transport/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "tessil/transport/frame_codec.h"
#include "tessil/transport/socket.h"

namespace tessil {
namespace {

using Policy = Channel::DescriptorPolicy;
// Every policy, for the tests whose outcome depends on which descriptors the receiving side takes.
constexpr Policy kPolicies[] = {Policy::kRefuse, Policy::kConnectionsOnly, Policy::kAny};

struct ChannelPair {
  // Only the second, receiving side gets the policy under test; the first keeps the default that
  // refuses descriptors. rawSecond keeps the second socket's number after its ownership moves into
  // the Channel.
  explicit ChannelPair(Policy secondPolicy = Policy::kRefuse) {
    UniqueFd a, b;
    EXPECT_EQ(makeSocketPair(&a, &b), STATUS_OK);
    rawSecond = b.get();
    first = std::make_unique<Channel>(std::move(a));
    second = std::make_unique<Channel>(std::move(b), secondPolicy);
  }
  std::unique_ptr<Channel> first;
  std::unique_ptr<Channel> second;
  int rawSecond = -1;
};

// A header with the given words as they travel, checked or not.
std::vector<uint8_t> header(uint32_t length, uint16_t kind, uint16_t descriptors, uint32_t first,
                            uint32_t second, uint32_t target = 0) {
  // The fields go in the order the header holds them: length, kind, descriptor count, the two
  // words, target. The length counts the bytes after the 4-byte length field, so 16 is a 20-byte
  // header with no payload.
  return encodeFrame(FrameHeader{length, kind, descriptors, first, second, target});
}

void writeRaw(int fd, const std::vector<uint8_t>& bytes) {
  // Goes around Channel's framing entirely; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE,
  // and the whole buffer must go in one send.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

size_t openDescriptors() {
  size_t count = 0;
  // The iterator's own directory descriptor is counted too, but the same way on every call, so
  // only differences between counts mean anything.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// One descriptor of a kind that parcels carry, alone in this process: its partner, if any, is closed.
enum class Kind { kFile, kPipe, kSocket };
// A memory file stands for a file; for a pipe or a socket pair the other end is closed, so each
// call leaves exactly one new descriptor open, which the leak counts rely on.
UniqueFd makeDescriptor(Kind kind) {
  int ends[2];
  switch (kind) {
    case Kind::kFile:
      return UniqueFd(::memfd_create("channel-test", MFD_CLOEXEC));
    case Kind::kPipe:
      EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      break;
    case Kind::kSocket:
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      break;
  }
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

// The file a descriptor refers to, to tell that the same one arrived.
std::pair<dev_t, ino_t> identity(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return {status.st_dev, status.st_ino};
}

TEST(ChannelTest, FramesTravelInOrderWithTheirWords) {
  ChannelPair pair;
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(pair.first->queueFrame(FrameKind::kTransaction, 7, 1, payload, sizeof payload, {}, 0xA1B2C3D4),
            STATUS_OK);
  ASSERT_EQ(pair.first->queueFrame(FrameKind::kReply, static_cast<uint32_t>(-32), 9, nullptr, 0), STATUS_OK);
  // Both frames share one write: a 20-byte header with 5 payload bytes, then a bare 20-byte
  // header, 45 bytes in all.
  EXPECT_EQ(pair.first->queuedBytes(), 20u + 5u + 20u);
  ASSERT_EQ(pair.first->sendAll(Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(pair.first->queuedBytes(), 0u);

  Frame frame;
  ASSERT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(frame.kind, FrameKind::kTransaction);
  EXPECT_EQ(frame.code, 7u);
  EXPECT_EQ(frame.flags, 1u);
  EXPECT_EQ(frame.target, 0xA1B2C3D4u);
  // The receiver numbers transactions itself, 1 for the first; the sender's 1 arrives in flags.
  EXPECT_EQ(frame.sequence, 1u);
  EXPECT_EQ(frame.status, STATUS_OK);
  EXPECT_EQ(frame.payload, std::vector<uint8_t>(payload, payload + sizeof payload));
  ASSERT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(frame.kind, FrameKind::kReply);
  // -32 travels as a uint32_t in codeOrStatus and is cast back to a Status, so the sign survives.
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
  // One byte over kMaxParcelSize is refused before anything is queued.
  EXPECT_EQ(pair.first->queueFrame(FrameKind::kTransaction, 1, 0, payload.data(), payload.size() + 1),
            STATUS_MESSAGE_TOO_LARGE);
  ASSERT_EQ(pair.first->queueFrame(FrameKind::kTransaction, 1, 0, payload.data(), payload.size()), STATUS_OK);
  // Neither side can hold the whole frame in the socket: writes and reads take turns.
  Frame frame;
  bool received = false;
  const Deadline deadline = Deadline::afterMilliseconds(20000);
  while (!received && !deadline.expired()) {
    ASSERT_EQ(pair.first->flush(), STATUS_OK);
    // STATUS_WOULD_BLOCK only means nothing new had come since the last read; the loop then
    // flushes again to make room.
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
      {"a connect frame announcing two descriptors", header(16, 3, 2, 0, 0), STATUS_BAD_MESSAGE},
      {"a connect frame announcing none", header(16, 3, 0, 0, 0), STATUS_BAD_MESSAGE},
      {"a transaction announcing 17 descriptors", header(16, 1, kMaxFrameDescriptors + 1, 0, 0),
       STATUS_BAD_MESSAGE},
      {"a descriptor that never came", header(16, 3, 1, 0, 0), STATUS_BAD_MESSAGE},
  };
  // Each header comes alone with no payload; the error must come from the header itself, before
  // anything of the announced size is held. kAny keeps the policy from being the reason for a
  // refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair pair(Policy::kAny);
    writeRaw(pair.first->fd(), c.bytes);
    EXPECT_EQ(pair.second->receiveAvailable(1 << 20), c.expected);
    // The header bytes stay buffered after the failure, but never the announced length.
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
  // kMaxFrameLength itself passes the check: bytes were read, so the status is OK, yet no frame is
  // ready and only the 20 header bytes are held.
  EXPECT_EQ(pair.second->receiveAvailable(1 << 20), STATUS_OK);
  Frame frame;
  EXPECT_FALSE(pair.second->takeFrame(&frame));
  EXPECT_EQ(pair.second->pendingInputBytes(), 20u);
}

TEST(ChannelTest, FramesCarryUpToSixteenDescriptorsOfTheKindsTheirPolicyTakes) {
  std::vector<Kind> mixed;
  // i % 3 cycles through file, pipe and socket in the enum's order.
  for (size_t i = 0; i < kMaxFrameDescriptors; ++i) mixed.push_back(static_cast<Kind>(i % 3));
  const struct {
    const char* name;
    std::vector<Kind> kinds;
  } cases[] = {
      {"none", {}},
      {"a file", {Kind::kFile}},
      {"a pipe", {Kind::kPipe}},
      {"a socket", {Kind::kSocket}},
      {"16 sockets", std::vector<Kind>(kMaxFrameDescriptors, Kind::kSocket)},
      {"16 of every kind", mixed},
  };
  for (const auto& c : cases) {
    for (Policy policy : kPolicies) {
      SCOPED_TRACE(testing::Message() << c.name << ", policy " << static_cast<int>(policy));
      const bool onlySockets =
          std::all_of(c.kinds.begin(), c.kinds.end(), [](Kind kind) { return kind == Kind::kSocket; });
      // Frames without descriptors always pass; kAny takes every kind; kConnectionsOnly takes only
      // when every descriptor is a socket; kRefuse takes none.
      const bool taken =
          c.kinds.empty() || policy == Policy::kAny || (policy == Policy::kConnectionsOnly && onlySockets);
      // Counted before the pair exists, so the count must come back exactly once the pair and the
      // frames are gone.
      const size_t before = openDescriptors();
      {
        ChannelPair pair(policy);
        std::vector<UniqueFd> descriptors;
        std::vector<std::pair<dev_t, ino_t>> sent;
        for (Kind kind : c.kinds) {
          descriptors.push_back(makeDescriptor(kind));
          sent.push_back(identity(descriptors.back().get()));
        }
        // Frames without descriptors on either side: they share writes with it or not, and are kept apart.
        ASSERT_EQ(pair.first->queueFrame(FrameKind::kReply, 1, 0, nullptr, 0), STATUS_OK);
        ASSERT_EQ(pair.first->queueFrame(FrameKind::kTransaction, 2, 0, nullptr, 0, std::move(descriptors)),
                  STATUS_OK);
        ASSERT_EQ(pair.first->queueFrame(FrameKind::kReply, 3, 0, nullptr, 0), STATUS_OK);
        EXPECT_EQ(pair.first->queuedDescriptors(), c.kinds.size());
        ASSERT_EQ(pair.first->sendAll(Deadline::afterMilliseconds(5000)), STATUS_OK);
        EXPECT_EQ(pair.first->queuedDescriptors(), 0u);

        std::vector<Frame> frames(3);
        Status status = STATUS_OK;
        // Stops at the first failure: once the stream is bad every later receive gives the same
        // status, and the frames after it stay empty.
        for (Frame& frame : frames) {
          if (status == STATUS_OK)
            status = pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000));
        }
        ASSERT_EQ(status, taken ? STATUS_OK : STATUS_BAD_MESSAGE);
        if (taken) {
          EXPECT_EQ(frames[0].status, 1);
          EXPECT_EQ(frames[1].code, 2u);
          EXPECT_EQ(frames[2].status, 3);
          EXPECT_TRUE(frames[0].descriptors.empty());
          EXPECT_TRUE(frames[2].descriptors.empty());
          ASSERT_EQ(frames[1].descriptors.size(), c.kinds.size());
          for (size_t i = 0; i < sent.size(); ++i) {
            // The test expects the descriptors in the order they were attached and marked
            // close-on-exec on arrival.
            EXPECT_EQ(identity(frames[1].descriptors[i].get()), sent[i]) << "in the order sent";
            EXPECT_EQ(::fcntl(frames[1].descriptors[i].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
          }
        }
        // Refused, every descriptor that came is closed at once: only the pair's own two are left.
        EXPECT_EQ(openDescriptors(), before + 2 + (taken ? c.kinds.size() : 0));
      }
      // The pair, the frames and every descriptor they held are gone with the scope.
      EXPECT_EQ(openDescriptors(), before);
    }
  }
}

TEST(ChannelTest, FramesThatCannotCarryTheirDescriptorsAreRefusedAtQueueTime) {
  const auto descriptors = [](size_t count) {
    std::vector<UniqueFd> made;
    for (size_t i = 0; i < count; ++i) made.push_back(makeDescriptor(Kind::kPipe));
    return made;
  };
  std::vector<UniqueFd> withInvalid = descriptors(2);
  // A default UniqueFd is invalid: two open pipe ends, then one invalid entry.
  withInvalid.emplace_back();
  struct {
    const char* name;
    FrameKind kind;
    std::vector<UniqueFd> descriptors;
  } cases[] = {
      {"17 on a transaction", FrameKind::kTransaction, descriptors(kMaxFrameDescriptors + 1)},
      {"an invalid one", FrameKind::kReply, std::move(withInvalid)},
      {"a connect frame with none", FrameKind::kConnect, {}},
      {"a connect frame with two", FrameKind::kConnect, descriptors(2)},
  };
  // Taken after every case has made its descriptors, so the closes show as a drop.
  const size_t withCases = openDescriptors();
  size_t held = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only valid entries are open descriptors; queueFrame takes the vector by value, so a refused
    // call closes them when it returns.
    held += static_cast<size_t>(
        std::count_if(c.descriptors.begin(), c.descriptors.end(), [](auto& fd) { return fd.valid(); }));
    ChannelPair pair;
    EXPECT_EQ(pair.first->queueFrame(c.kind, 0, 0, nullptr, 0, std::move(c.descriptors)), STATUS_BAD_VALUE);
    // A refused frame leaves both counters untouched.
    EXPECT_EQ(pair.first->queuedBytes(), 0u);
    EXPECT_EQ(pair.first->queuedDescriptors(), 0u);
  }
  // Each refused frame closed what it was given.
  EXPECT_EQ(openDescriptors(), withCases - held);
}

// The manager, already checked, is believed to pass connections: one check of the kind refuses what no stream
// could be, and a stream socket that is no connection is taken but fails at its first use.
TEST(ChannelTest, OnlyAStreamSocketIsTakenAsAConnection) {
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
       STATUS_OK},
      {"a connected datagram socket", pairEnd(SOCK_DGRAM), STATUS_BAD_MESSAGE},
      {"a connected sequenced-packet socket", pairEnd(SOCK_SEQPACKET), STATUS_BAD_MESSAGE},
      {"an internet stream socket", UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), STATUS_OK},
  };
  // The receiving side takes connections only: the kind check refuses a pipe, a file, a datagram
  // or a sequenced-packet socket, while any stream socket passes, connected or not, Unix or
  // internet.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair pair(Policy::kConnectionsOnly);
    std::vector<UniqueFd> descriptors;
    descriptors.push_back(std::move(c.descriptor));
    ASSERT_EQ(pair.first->queueFrame(FrameKind::kConnect, 0, 0, nullptr, 0, std::move(descriptors)),
              STATUS_OK);
    ASSERT_EQ(pair.first->sendAll(Deadline::afterMilliseconds(5000)), STATUS_OK);
    Frame frame;
    EXPECT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000)), c.expected);
    // A refused descriptor is closed with the stream, so the frame stays without it.
    EXPECT_EQ(frame.descriptors.size(), c.expected == STATUS_OK ? 1u : 0u);
    // None of them leads to a live peer: whatever was taken fails at its first use, and never waits.
    if (frame.descriptors.size() != 1) continue;
    // Channel needs a non-blocking socket, so the received descriptor is made one before it is
    // wrapped.
    ASSERT_EQ(setNonBlocking(frame.descriptors[0].get()), STATUS_OK);
    Channel taken(std::move(frame.descriptors[0]));
    ASSERT_EQ(taken.queueFrame(FrameKind::kTransaction, 1, 0, nullptr, 0), STATUS_OK);
    // Writing must fail; the long deadline would turn any wait into a minute's hang.
    EXPECT_NE(taken.sendAll(Deadline::afterMilliseconds(60000)), STATUS_OK);
    const Status received = taken.receiveFrame(&frame, Deadline::afterMilliseconds(60000));
    // For reading, any failure but a timeout is accepted.
    EXPECT_NE(received, STATUS_OK);
    EXPECT_NE(received, STATUS_TIMED_OUT);
  }
}

TEST(ChannelTest, APeerThatGoesAwayIsADeadObjectAndTimeoutsAreReported) {
  ChannelPair pair;
  Frame frame;
  // Nothing has been sent yet: receiveFrame waits with poll until the short deadline and reports
  // STATUS_TIMED_OUT.
  EXPECT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(20)), STATUS_TIMED_OUT);
  // A frame that was complete before the end of the stream is still delivered.
  ASSERT_EQ(pair.first->queueFrame(FrameKind::kReply, 3, 0, nullptr, 0), STATUS_OK);
  ASSERT_EQ(pair.first->sendAll(Deadline::afterMilliseconds(5000)), STATUS_OK);
  // Destroying the first Channel closes its socket, ending the stream right after the reply.
  pair.first.reset();
  ASSERT_EQ(pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000)), STATUS_OK);
  EXPECT_EQ(frame.status, 3);
  // Even with no deadline the call returns: the end of the stream is STATUS_DEAD_OBJECT, not a
  // wait.
  EXPECT_EQ(pair.second->receiveFrame(&frame, Deadline::never()), STATUS_DEAD_OBJECT);
  // Queueing only touches memory, so it still succeeds; the broken connection shows when sendAll
  // writes.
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
  // A null payload with a nonzero size is refused and adds nothing to the queue.
  EXPECT_EQ(pair.first->queueFrame(FrameKind::kTransaction, 0, 0, nullptr, 1), STATUS_BAD_VALUE);
  // 100 frames of 23 bytes, 2,300 in all, join one write well under the 64 KiB limit, so one flush
  // empties the queue.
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
  // This test's own copy is closed first, so a hang-up on the read end means no copy is left in
  // the channel, a frame or the kernel; a zero timeout keeps poll from waiting.
  bool writeEndClosedEverywhere() {
    writeEnd.reset();
    pollfd probe{readEnd.get(), POLLIN, 0};
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP) != 0;
  }
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// Length 16 makes a bare 20-byte frame; kind 3 is a connect and 1 a transaction, as in the header
// tests, and 7 fills the first word.
std::vector<uint8_t> connectFrame(uint16_t descriptors) { return header(16, 3, descriptors, 7, 0); }
std::vector<uint8_t> transactionFrame(uint16_t descriptors, uint32_t payloadSize = 0) {
  // The payload is payloadSize zero bytes after the header.
  std::vector<uint8_t> bytes = header(16 + payloadSize, 1, descriptors, 7, 0);
  bytes.resize(bytes.size() + payloadSize);
  return bytes;
}
std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t until) {
  return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                              bytes.begin() + static_cast<long>(until));
}

TEST(ChannelDescriptorTest, EachFrameClaimsExactlyTheDescriptorsOfTheReadThatStartsIt) {
  const std::vector<uint8_t> withOne = connectFrame(1), withNone = connectFrame(0);
  const std::vector<uint8_t> withSixteen = transactionFrame(kMaxFrameDescriptors);
  const std::vector<uint8_t> noneThenSixteen = [&] {
    std::vector<uint8_t> bytes = transactionFrame(0);
    bytes.insert(bytes.end(), withSixteen.begin(), withSixteen.end());
    return bytes;
  }();
  // 120 bytes: a 20-byte header and 100 payload bytes, cut into reads of 30, 50 and 40 bytes
  // below.
  const std::vector<uint8_t> long16 = transactionFrame(kMaxFrameDescriptors, 100);
  // Frames that arrive whole: the descriptors each carries, or -1 for descriptors lost.
  constexpr int kLost = -1;
  struct Read {
    std::vector<uint8_t> bytes;
    size_t descriptors = 0;
    bool lost = false;
  };
  const struct {
    const char* name;
    std::vector<Read> reads;
    Status expected;
    std::vector<int> frames;
  } cases[] = {
      {"one with its frame", {{withOne, 1}}, STATUS_OK, {1}},
      {"16 with their frame", {{withSixteen, 16}}, STATUS_OK, {16}},
      {"16 with a frame that announces none before the one that does",
       {{noneThenSixteen, 16}},
       STATUS_OK,
       {0, 16}},
      {"16 with a frame whose payload comes in later reads",
       {{slice(long16, 0, 30), 16}, {slice(long16, 30, 80)}, {slice(long16, 80, long16.size())}},
       STATUS_OK,
       {16}},
      {"lost, with some that came", {{withSixteen, 3, true}}, STATUS_OK, {kLost}},
      {"lost, with none that came", {{withOne, 0, true}}, STATUS_OK, {kLost}},
      {"two with a frame that announces one", {{withOne, 2}}, STATUS_BAD_MESSAGE, {}},
      {"15 with a frame that announces 16", {{withSixteen, 15}}, STATUS_BAD_MESSAGE, {}},
      {"17 with one read", {{withSixteen, 17}}, STATUS_BAD_MESSAGE, {}},
      {"one with a frame that announces none", {{withNone, 1}}, STATUS_BAD_MESSAGE, {}},
      {"lost with a frame that announces none", {{transactionFrame(0), 0, true}}, STATUS_BAD_MESSAGE, {}},
      {"one that comes after its frame started",
       {{slice(withOne, 0, 8)}, {slice(withOne, 8, 20), 1}},
       STATUS_BAD_MESSAGE,
       {}},
      {"one ahead of its frame, in a read of its own", {{{}, 1}, {withOne}}, STATUS_BAD_MESSAGE, {}},
      {"a frame announcing one that never came", {{withOne}}, STATUS_BAD_MESSAGE, {}},
      {"more inside a frame still coming than may wait",
       {{slice(long16, 0, 30), 16}, {slice(long16, 30, 50), 16}, {slice(long16, 50, 60), 1}},
       STATUS_BAD_MESSAGE,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An invalid socket: only acceptBytes is used, and it drives the decoder directly.
    Channel channel(UniqueFd(), Policy::kAny);
    std::vector<Probe> probes;
    Status status = STATUS_OK;
    for (const Read& read : c.reads) {
      std::vector<UniqueFd> descriptors;
      for (size_t i = 0; i < read.descriptors; ++i) {
        // Each descriptor is a dup of its own probe's write end, so each probe shows whether that
        // one descriptor is still open.
        descriptors.emplace_back(::dup(probes.emplace_back().writeEnd.get()));
      }
      status = channel.acceptBytes(read.bytes.data(), read.bytes.size(), std::move(descriptors), read.lost);
      // After the first failure the channel refuses everything, so later reads are not fed.
      if (status != STATUS_OK) break;
    }
    EXPECT_EQ(status, c.expected);
    std::vector<int> frames;
    Frame frame;
    while (channel.takeFrame(&frame)) {
      frames.push_back(frame.descriptorLost ? kLost : static_cast<int>(frame.descriptors.size()));
      EXPECT_TRUE(!frame.descriptorLost || frame.descriptors.empty());
    }
    EXPECT_EQ(frames, c.frames);
    // Drops the last frame taken, and any descriptors it still holds, before the probes look.
    frame = Frame();
    // Whatever the channel refused or could not use is closed at once; the rest went with the frames.
    for (Probe& probe : probes) EXPECT_TRUE(probe.writeEndClosedEverywhere());
  }
}

TEST(ChannelDescriptorTest, MoreDescriptorsThanFitInAReadAreAllClosed) {
  for (Policy policy : kPolicies) {
    SCOPED_TRACE(static_cast<int>(policy));
    ChannelPair pair(policy);
    // Two more than a frame may carry, and more than the receiver makes room for.
    std::vector<Probe> probes(kMaxFrameDescriptors + 2);
    const std::vector<uint8_t> bytes = transactionFrame(kMaxFrameDescriptors);
    std::vector<int> descriptors;
    for (Probe& probe : probes) descriptors.push_back(probe.writeEnd.get());
    iovec data{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // Sent with a raw sendmsg, since queueFrame refuses more than kMaxFrameDescriptors.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxFrameDescriptors + 2))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    ASSERT_EQ(::sendmsg(pair.first->fd(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // The receiver has room for kMaxFrameDescriptors: the control data is cut short (MSG_CTRUNC). Where
    // descriptors belong, the frame is whole and its descriptors count as lost; elsewhere the stream is bad.
    Frame frame;
    const Status status = pair.second->receiveFrame(&frame, Deadline::afterMilliseconds(5000));
    // Under kRefuse any descriptor at all makes the stream bad, lost or not.
    if (policy == Policy::kRefuse) {
      EXPECT_EQ(status, STATUS_BAD_MESSAGE);
    } else {
      ASSERT_EQ(status, STATUS_OK);
      EXPECT_TRUE(frame.descriptorLost);
      EXPECT_TRUE(frame.descriptors.empty());
    }
    for (Probe& probe : probes) EXPECT_TRUE(probe.writeEndClosedEverywhere());
  }
}

TEST(ChannelDescriptorTest, DescriptorsTheKernelCouldNotHandOverLeaveTheirFrameAndTheStreamWhole) {
  // A connect frame that announces one descriptor, whose descriptor is then reported lost.
  const std::vector<uint8_t> connect = encodeFrame(FrameKind::kConnect, 0, 0, 0, nullptr, 0, 1);
  const std::vector<uint8_t> reply = encodeFrame(FrameKind::kReply, 0, 1, 0, nullptr, 0);
  for (Policy policy : kPolicies) {
    SCOPED_TRACE(static_cast<int>(policy));
    Channel channel(UniqueFd(), policy);
    // No descriptors arrive, only the mark that some were lost: the frame is decoded with
    // descriptorLost set.
    const Status lost = channel.acceptBytes(connect.data(), connect.size(), {}, /*descriptorsLost=*/true);
    // Where no descriptor belongs, one that was sent at all breaks the stream.
    EXPECT_EQ(lost, policy == Policy::kRefuse ? STATUS_BAD_MESSAGE : STATUS_OK);
    if (policy == Policy::kRefuse) continue;
    // The next frame decodes normally: the lost mark was used up by its own frame and the stream
    // stays good.
    ASSERT_EQ(channel.acceptBytes(reply.data(), reply.size()), STATUS_OK);
    Frame frame;
    ASSERT_TRUE(channel.takeFrame(&frame));
    EXPECT_EQ(frame.kind, FrameKind::kConnect);
    EXPECT_TRUE(frame.descriptorLost);
    ASSERT_TRUE(channel.takeFrame(&frame));
    EXPECT_EQ(frame.kind, FrameKind::kReply);
    EXPECT_FALSE(frame.descriptorLost);
  }
}

}  // namespace
}  // namespace tessil
