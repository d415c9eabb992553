// A service's process as a real program against clients that hoard its descriptors or stall mid-frame: it
// holds like the manager, refusing only what it cannot take and keeping every name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <string>

#include "e2e/e2e_support.h"
#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/quarn.h"
#include "tessil/service/ready_fd_option.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/frame_codec.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/transaction_exchange.h"

namespace tessil::e2e {
namespace {

using std::chrono::milliseconds;

class HostTest : public EndToEndTest {
 protected:
  // Starts tessil-samples under prlimit with the given descriptor limits and waits until it is ready.
  std::unique_ptr<ChildProcess> startSamplesLimitedTo(const std::string& limits) {
    SpawnRequest request;
    request.arguments = {"prlimit", "--nofile=" + limits, buildDir() + "/tessil-samples", kReadyFdOption,
                         std::to_string(kChildReadyFd)};
    request.environment = {{"TESSIL_SERVICE_MANAGER", address_}};
    request.withReadiness = true;
    request.captureOutput = true;
    std::unique_ptr<ChildProcess> child;
    EXPECT_EQ(ChildProcess::spawn(request, &child), STATUS_OK);
    if (child == nullptr) return nullptr;
    EXPECT_EQ(child->waitReady(Deadline::afterMilliseconds(kPatienceMilliseconds)), STATUS_OK)
        << child->errorOutput();
    return child;
  }

  // A raw connection to the manager, to ask it for brokered connections by hand.
  std::unique_ptr<Channel> connectToManager() {
    UniqueFd socket;
    EXPECT_EQ(connectUnixSocket(address_, Deadline::afterMilliseconds(kPatienceMilliseconds), &socket),
              STATUS_OK);
    return std::make_unique<Channel>(std::move(socket), Channel::DescriptorPolicy::kConnectionsOnly);
  }

  // A new connection to the process that hosts `name`, brokered by the manager; its handle goes to `handle`.
  UniqueFd brokeredConnection(Channel& manager, const char* name, uint32_t* handle = nullptr) {
    Parcel request;
    EXPECT_EQ(writeFindRequest({String16(name), kFindWantsNewConnection}, &request), STATUS_OK);
    Frame frame;
    EXPECT_EQ(exchangeTransaction(manager, MANAGER_FIND_SERVICE, 0, request.data(), request.dataSize(),
                                  Deadline::afterMilliseconds(kPatienceMilliseconds), &frame),
              STATUS_OK);
    EXPECT_EQ(frame.status, STATUS_OK);
    Parcel reply;
    reply.setData(std::move(frame.payload));
    FindReply found;
    EXPECT_EQ(readFindReply(reply, &found), STATUS_OK);
    if (handle != nullptr) *handle = found.handle;
    return frame.descriptors.empty() ? UniqueFd() : std::move(frame.descriptors.front());
  }
};

// The descriptor query on a raw connection that has carried nothing yet: its status, or the transport's.
Status askDescriptor(int connection, uint32_t handle) {
  Channel channel(UniqueFd(::fcntl(connection, F_DUPFD_CLOEXEC, 0)));
  Frame reply;
  const Status status =
      exchangeTargetedTransaction(channel, handle, DESCRIPTOR_QUERY_CODE, 0, nullptr, 0, {},
                                  Deadline::afterMilliseconds(kPatienceMilliseconds), &reply);
  return status != STATUS_OK ? status : reply.status;
}

TEST_F(HostTest, AHostProgramsExitSaysWhatWentWrong) {
  const struct {
    const char* name;
    const char* program;
    std::vector<std::string> arguments;
    std::string err;
    int status;
  } cases[] = {
      {"an operand too many", "tessil-samples", {"extra"}, "usage: tessil-samples [--ready-fd N]\n", 2},
      {"no descriptor number", "tessil-samples", {"--ready-fd"}, "usage: tessil-samples [--ready-fd N]\n", 2},
      {"a standard stream as the descriptor",
       "tessil-samples",
       {"--ready-fd", "2"},
       "usage: tessil-samples [--ready-fd N]\n",
       2},
      {"an operand it cannot use",
       "tessil-test-host",
       {"nameless"},
       "tessil-test-host: bad service nameless: bad value\n",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished finished = finish(*start(c.program, c.arguments));
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, c.err);
    EXPECT_EQ(finished.status, c.status);
  }
}

TEST_F(HostTest, AtItsDescriptorLimitAHostRefusesOnlyTheNewConnectionsAndKeepsItsNames) {
  // A hard limit of 64 keeps the host from raising its own.
  std::unique_ptr<ChildProcess> samples = startSamplesLimitedTo("64:64");
  ASSERT_NE(samples, nullptr);
  // A call first, so that the sanitizers' checks of the types on a call's path have met them before any
  // descriptor runs out: their first look at a type needs a descriptor of its own.
  EXPECT_EQ(dovel({"call", "echo", "1", "i32", "5", "s16", "hello"}).out, kEchoHelloResult);
  std::unique_ptr<Channel> manager = connectToManager();
  uint32_t handle = 0;
  std::vector<UniqueFd> hoarded;
  for (int i = 0; i < 100; ++i) hoarded.push_back(brokeredConnection(*manager, "echo", &handle));
  // The last ones arrived when the host had no descriptor left: the kernel closed them, which their client
  // sees as the end of the stream. Once the last is seen closed, the host has taken every connect frame.
  ASSERT_EQ(waitForEvents(hoarded.back().get(), POLLIN, Deadline::afterMilliseconds(kPatienceMilliseconds)),
            STATUS_OK);
  EXPECT_TRUE(peerHasHungUp(hoarded.back().get()));
  // The host kept its registration and the connections it had taken.
  EXPECT_EQ(dovel({"check", "echo"}).out, "Service echo: found\n");
  EXPECT_EQ(askDescriptor(hoarded.front().get(), handle), STATUS_OK);
  // Once the hoard is gone, new clients are served again.
  hoarded.clear();
  Finished call;
  const Deadline patience = Deadline::afterMilliseconds(kPatienceMilliseconds);
  // The host notices the closed connections on its own schedule; a call until then may find it still full.
  do {
    call = dovel({"call", "echo", "1", "i32", "5", "s16", "hello"});
  } while (call.status != 0 && !patience.expired());
  EXPECT_EQ(call.out, kEchoHelloResult);
  EXPECT_EQ(call.status, 0);
  EXPECT_TRUE(samples->running());
}

TEST_F(HostTest, AHostRaisesItsSoftDescriptorLimit) {
  std::unique_ptr<ChildProcess> samples = startSamplesLimitedTo("1024:4096");
  ASSERT_NE(samples, nullptr);
  std::ifstream limits("/proc/" + std::to_string(samples->pid()) + "/limits");
  std::string line;
  std::string openFiles;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) openFiles = line;
  }
  EXPECT_NE(openFiles.find("4096                 4096"), std::string::npos) << openFiles;
}

TEST_F(HostTest, HalfAFrameIsClosedAfterTheLimitAndOtherClientsAreServed) {
  std::unique_ptr<ChildProcess> samples = startReady("tessil-samples");
  ASSERT_NE(samples, nullptr);
  std::unique_ptr<Channel> manager = connectToManager();
  UniqueFd stalled = brokeredConnection(*manager, "echo");
  const std::vector<uint8_t> frame = encodeFrame(FrameKind::kTransaction, 1, 0, 0, nullptr, 0);
  ASSERT_EQ(::send(stalled.get(), frame.data(), 10, MSG_NOSIGNAL), 10);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(dovel({"call", "echo", "1", "i32", "5", "s16", "hello"}).out, kEchoHelloResult);
  ASSERT_EQ(waitForEvents(stalled.get(), POLLIN, Deadline::afterMilliseconds(kPatienceMilliseconds)),
            STATUS_OK);
  EXPECT_TRUE(peerHasHungUp(stalled.get()));
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  // The default limit is 3 s; the upper margin is for a loaded machine.
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_LT(took, milliseconds(30000));
  RecordProperty("host_half_frame_closed_after_ms", std::to_string(took.count()));
}

}  // namespace
}  // namespace tessil::e2e
