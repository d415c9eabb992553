/*
 * Checks that announceReadiness on a pipe whose read end is closed returns STATUS_DEAD_OBJECT and
 * leaves SIGPIPE's pending state, the thread's mask and the disposition as they were. It runs once
 * with SIGPIPE deliverable and once with it blocked and already pending.
 */
#include "tessil/service/readiness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace tessil {
namespace {

bool pipeSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  EXPECT_EQ(sigpending(&pending), 0);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(ReadinessTest, AReaderThatWentAwayFailsTheAnnouncementWithoutRaisingSigpipe) {
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  // The test proves something only if a stray SIGPIPE would end the process, which needs the
  // default disposition.
  ASSERT_EQ(action.sa_handler, SIG_DFL) << "a SIGPIPE would not end this test";
  sigset_t pipeSignal, mask;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // Once with SIGPIPE deliverable; once blocked with one already pending, which must stay for its owner.
  for (bool pendingBefore : {false, true}) {
    SCOPED_TRACE(pendingBefore);
    if (pendingBefore) {
      ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr), 0);
      ASSERT_EQ(raise(SIGPIPE), 0);
    }
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(close(ends[0]), 0);
    EXPECT_EQ(announceReadiness(ends[1]), STATUS_DEAD_OBJECT);
    EXPECT_EQ(pipeSignalPending(), pendingBefore);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), pendingBefore ? 1 : 0);
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
  }
  // The second pass left SIGPIPE blocked and pending. Taking it here before unblocking keeps it
  // from ending the test process.
  const timespec immediately{0, 0};
  EXPECT_EQ(sigtimedwait(&pipeSignal, nullptr, &immediately), SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &pipeSignal, nullptr), 0);
}

}  // namespace
}  // namespace tessil
