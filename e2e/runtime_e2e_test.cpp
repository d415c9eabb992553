// A host's serving threads, end to end: what a handler that waits does not hold up.
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace tessil::e2e {
namespace {

class RuntimeTest : public EndToEndTest {};

// What `dovel call NAME 1 i32 5` sends to a service of `descriptor`, followed by `trailer`: the reply of an
// echo forwarded through the forward kinds.
std::string forwardedEcho(const char* descriptor, std::initializer_list<int32_t> trailer) {
  Parcel reply;
  EXPECT_EQ(reply.writeInterfaceToken(String16(descriptor)), STATUS_OK);
  EXPECT_EQ(reply.writeInt32(5), STATUS_OK);
  for (int32_t word : trailer) EXPECT_EQ(reply.writeInt32(word), STATUS_OK);
  return resultText(reply);
}

TEST_F(RuntimeTest, AWaitingHandlerHoldsUpNoOtherCallAndCallsBackByNameReachItsHost) {
  std::unique_ptr<ChildProcess> host =
      startReady("tessil-test-host", {"gate=gate", "echo=echo", "ask=forward:relay", "self=forward:echo"});
  std::unique_ptr<ChildProcess> relay = startReady("tessil-test-host", {"relay=forward:echo"});
  ASSERT_NE(host, nullptr);
  ASSERT_NE(relay, nullptr);
  const struct {
    const char* service;
    std::string expected;
  } cases[] = {
      // Another service of the same process, served while the gate waits.
      {"echo", forwardedEcho("tessil.test.IEcho", {})},
      // The handler of `ask` calls the relay's process, which calls this process back by name.
      {"ask", forwardedEcho("tessil.test.IForward", {0, 0})},
      // A service that looks up another service of its own process calls it directly.
      {"self", forwardedEcho("tessil.test.IForward", {1})},
  };
  const auto callEach = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.service);
      const Finished called = dovel({"call", c.service, "1", "i32", "5"});
      EXPECT_EQ(called.out, c.expected);
      EXPECT_EQ(called.err, "");
      EXPECT_EQ(called.status, 0);
    }
  };
  // With nothing else running, a call that waits for a call back into its own process is served all the same.
  callEach();

  // A call that waits in its handler until the gate opens.
  std::unique_ptr<ChildProcess> waiting = start("dovel", {"call", "gate", "1"});
  ASSERT_NE(waiting, nullptr);
  ASSERT_EQ(host->waitForOutput("gate waiting", Deadline::afterMilliseconds(kPatienceMilliseconds)),
            STATUS_OK);

  callEach();

  const Finished opened = dovel({"call", "gate", "2"});
  EXPECT_EQ(opened.status, 0) << opened.err;
  const Finished waited = finish(*waiting);
  Parcel one;
  ASSERT_EQ(one.writeInt32(1), STATUS_OK);
  EXPECT_EQ(waited.out, resultText(one));
  EXPECT_EQ(waited.status, 0) << waited.err;
}

}  // namespace
}  // namespace tessil::e2e
