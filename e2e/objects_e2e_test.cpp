// Objects, death notices and descriptors passed between real processes: tessil-test-client against the test
// host's services.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/e2e_support.h"

namespace tessil::e2e {
namespace {

// Adds two helpers over EndToEndTest: one runs tessil-test-client to completion, and one ends a
// host while a client is still running.
class ObjectsTest : public EndToEndTest {
 protected:
  // Starts the client and waits for it. If start gives no child, a default-constructed Finished is
  // returned instead, so the caller's expectations on out, err and status report the failure.
  Finished runClient(std::vector<std::string> arguments) {
    std::unique_ptr<ChildProcess> child = start("tessil-test-client", std::move(arguments));
    return child != nullptr ? finish(*child) : Finished{};
  }

  // Kills the host once the client has printed `cue`, then collects the client.
  Finished killHostAfter(ChildProcess& host, ChildProcess& client, const std::string& cue) {
    // These are EXPECT rather than ASSERT, so finish still collects the client when the cue never
    // comes, and its output shows in the failure. The kill must wait for the cue, or the client
    // could find the host gone before it had set anything up.
    EXPECT_EQ(client.waitForOutput(cue, Deadline::afterMilliseconds(kPatienceMilliseconds)), STATUS_OK)
        << client.errorOutput();
    // The host is killed outright rather than stopped, so it cannot end in an orderly way before
    // the client observes its death.
    EXPECT_EQ(host.sendSignal(SIGKILL), STATUS_OK);
    return finish(client);
  }
};

TEST_F(ObjectsTest, AnObjectIsCalledBackInItsOwnProcessWhoeverPassedItOn) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> hosts;
    const char* service;
    const char* number;
    const char* expected;
  };
  // The callback object answers with the number plus 1000, so 42 gives 1042 and -7 gives 993.
  // "names this process: yes" means the reference that reached the caller still identifies the
  // client.
  const Case cases[] = {
      // Client, caller's host, manager.
      {"direct", {{"caller=caller"}}, "caller", "42", "answer 1042, names this process: yes\n"},
      // The middleman's host passes on a reference that still names the client, not itself.
      {"through a middleman",
       {{"caller=caller"}, {"middleman=middleman"}},
       "middleman",
       "-7",
       "answer 993, names this process: yes\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Hosts start in the listed order, and each must be ready before the next. A failed start
    // aborts the whole test.
    std::vector<std::unique_ptr<ChildProcess>> hosts;
    for (const std::vector<std::string>& services : test.hosts) {
      hosts.push_back(startReady("tessil-test-host", services));
      ASSERT_NE(hosts.back(), nullptr);
    }
    const Finished run = runClient({"callback", test.service, test.number});
    EXPECT_EQ(run.out, test.expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // Each host is stopped and must exit with status 0, which shows that passing the object on did
    // not disturb it.
    for (std::unique_ptr<ChildProcess>& host : hosts) {
      int status;
      EXPECT_EQ(host->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
      EXPECT_EQ(status, 0);
    }
  }
}

TEST_F(ObjectsTest, AnObjectIsCalledBackAfterTheManagerIsRestarted) {
  std::unique_ptr<ChildProcess> host = startReady("tessil-test-host", {"caller=caller"});
  ASSERT_NE(host, nullptr);
  // The first pass gives a baseline against the running manager, and the second repeats the same
  // call after the manager is replaced.
  for (const bool restart : {false, true}) {
    int status;
    // A new manager at the same address, where the host registers its service again by itself.
    if (restart) {
      ASSERT_EQ(manager_->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
      ASSERT_NE(manager_ = startReady("tessil-servicemanager"), nullptr);
    }
    const Deadline patience = Deadline::afterMilliseconds(kPatienceMilliseconds);
    // This polls with dovel until the restarted manager lists "caller" again. There is no sleep,
    // and when patience runs out the client call below is what fails.
    while (dovel({"check", "caller"}).out != "Service caller: found\n" && !patience.expired()) {
    }
    const Finished run = runClient({"callback", "caller", "5"});
    // 5 + 1000 = 1005.
    EXPECT_EQ(run.out, "answer 1005, names this process: yes\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

TEST_F(ObjectsTest, ANoticeRunsWhenTheOwnerIsKilledAndAWithdrawnOneDoesNot) {
  std::unique_ptr<ChildProcess> host = startReady("tessil-test-host", {"doomed=echo"});
  ASSERT_NE(host, nullptr);
  std::unique_ptr<ChildProcess> watcher = start("tessil-test-client", {"death", "doomed"});
  ASSERT_NE(watcher, nullptr);
  // The client prints "linked" only after linking both notices and withdrawing one. Killing the
  // host after that line tests that only the kept notice runs.
  const Finished run = killHostAfter(*host, *watcher, "linked\n");
  EXPECT_EQ(run.out, "linked\nnotice, then a call: dead object\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(ObjectsTest, AnObjectLivesAsLongAsItsOwnerKeepsIt) {
  std::unique_ptr<ChildProcess> host = startReady("tessil-test-host", {"keeper=keeper"});
  ASSERT_NE(host, nullptr);
  // The keeper's object answers 7 while kept; once code 2 drops it, the same reference gives dead
  // object.
  const Finished run = runClient({"kept", "keeper"});
  EXPECT_EQ(run.out, "kept object answers 7\nafter the drop: dead object\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  // The keeper stops while its serving thread runs: that thread and what it holds are not reported as leaks.
  int status;
  ASSERT_EQ(host->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(host->errorOutput(), "");
}

TEST_F(ObjectsTest, DescriptorsTravelBothWaysAndNoneIsLeftOpenWhereTheyAreRefused) {
  std::unique_ptr<ChildProcess> host = startReady("tessil-test-host", {"files=files"});
  ASSERT_NE(host, nullptr);
  std::unique_ptr<ChildProcess> files = start("tessil-test-client", {"files", "files"});
  ASSERT_NE(files, nullptr);
  // The client prints the waiting line once its refused-descriptor checks are done and a death
  // notice is linked, so the kill only affects the final step.
  const Finished run = killHostAfter(*host, *files, "waiting for files to go\n");
  // Each "left open 0" is a difference between descriptor counts taken before and after that step,
  // and counts only non-socket descriptors.
  EXPECT_EQ(run.out,
            "read back: through a descriptor\n"
            "received: abcde\n"
            "a descriptor too many: message too large, left open 0\n"
            "descriptors to an unknown code: unknown transaction, left open 0 here, 0 there\n"
            "a reply's descriptor never read: left open 0\n"
            "waiting for files to go\n"
            "descriptors to an object whose process is gone: dead object, left open 0\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace tessil::e2e
