// The process runtime under load: a client's threads call, pass objects, are called back and ask for and
// withdraw death notices while the host they call is killed or stopped and started again.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/e2e_support.h"

namespace tessil::e2e {
namespace {

class StressTest : public EndToEndTest {};

TEST_F(StressTest, CallsObjectsAndNoticesHoldUpWhileTheirHostComesAndGoes) {
  constexpr int kHosts = 4;
  const std::vector<std::string> services = {"echo=echo", "caller=caller", "keeper=keeper"};
  std::unique_ptr<ChildProcess> host = startReady("tessil-test-host", services);
  ASSERT_NE(host, nullptr);
  std::unique_ptr<ChildProcess> client = start("tessil-test-client", {"stress", "1", std::to_string(kHosts)});
  ASSERT_NE(client, nullptr);
  // Ends the host: killed, or (every other time) stopped, so that its sanitizers have their say.
  const auto endHost = [&](bool kill) {
    int status;
    if (kill) {
      ASSERT_EQ(host->sendSignal(SIGKILL), STATUS_OK);
      ASSERT_EQ(host->wait(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
    } else {
      ASSERT_EQ(host->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
    }
    EXPECT_EQ(status, kill ? 128 + SIGKILL : 0);
    EXPECT_EQ(host->errorOutput(), "");
  };
  std::string expected;
  // Whether the client has printed `expected`; what it left when it ended without.
  const auto clientSays = [&](const std::string& text) {
    expected += text;
    if (client->waitForOutput(expected, Deadline::afterMilliseconds(kPatienceMilliseconds)) == STATUS_OK)
      return testing::AssertionSuccess();
    const Finished ended = finish(*client);
    return testing::AssertionFailure() << ended.out << ended.err << "exit status " << ended.status;
  };
  for (int round = 1; round < kHosts; ++round) {
    ASSERT_TRUE(clientSays("round " + std::to_string(round) + "\n"));
    endHost(round % 2 == 1);
    ASSERT_NE(host = startReady("tessil-test-host", services), nullptr);
    ASSERT_EQ(client->sendSignal(SIGUSR1), STATUS_OK);
  }
  ASSERT_TRUE(clientSays("calls done\n"));
  endHost(false);
  const Finished run = finish(*client);
  EXPECT_EQ(run.out, expected + "every notice ran once, no withdrawn one ran\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace tessil::e2e
