/*
 * Runs real sh children through ChildProcess, repeating cases with stopWithParent off and on.
 * Checks captured output, shell-style exit statuses and readiness on descriptor 3. Also checks the
 * signal state a child starts with and how spawn failures map to statuses.
 */
#include "tessil/process/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace tessil {
namespace {

// Milliseconds given to any step that should finish; the short 50 ms deadlines are the ones
// expected to run out.
constexpr long long kPatience = 20000;

std::unique_ptr<ChildProcess> spawnShell(const std::string& script, bool withReadiness = false,
                                         std::vector<std::pair<std::string, std::string>> environment = {},
                                         bool stopWithParent = false) {
  SpawnRequest request;
  request.arguments = {"sh", "-c", script};
  request.environment = std::move(environment);
  request.withReadiness = withReadiness;
  request.captureOutput = true;
  request.stopWithParent = stopWithParent;
  std::unique_ptr<ChildProcess> child;
  // A failed spawn records a test failure and returns null, so callers check for null before use.
  EXPECT_EQ(ChildProcess::spawn(request, &child), STATUS_OK);
  return child;
}

TEST(ChildProcessTest, CollectsOutputAndTheExitStatusAsAShellGivesIt) {
  const struct {
    const char* script;
    const char* output;
    const char* errorOutput;
    int exitStatus;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
      {"printf %s \"$TESSIL_CHILD_TEST\"", "set here", "", 0},
      {"kill -TERM $$", "", "", 128 + SIGTERM},
      {"exec 3>&-; echo no descriptor 3 >&3 || echo closed", "closed\n", "", 0},
  };
  // false takes posix_spawn and true takes fork and exec; each case must behave the same on both.
  for (bool stopWithParent : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.script) + (stopWithParent ? ", stopping with its parent" : ""));
      std::unique_ptr<ChildProcess> child =
          spawnShell(c.script, false, {{"TESSIL_CHILD_TEST", "set here"}}, stopWithParent);
      ASSERT_NE(child, nullptr);
      int exitStatus = -1;
      ASSERT_EQ(child->wait(Deadline::afterMilliseconds(kPatience), &exitStatus), STATUS_OK);
      EXPECT_EQ(child->output(), c.output);
      // A substring test, since in the case whose write to the closed descriptor 3 fails, the
      // shell writes its own diagnostic to standard error.
      EXPECT_NE(child->errorOutput().find(c.errorOutput), std::string::npos) << child->errorOutput();
      EXPECT_EQ(exitStatus, c.exitStatus);
      EXPECT_FALSE(child->running());
    }
  }
}

// The signal state of the child's process, from /proc: its blocked and ignored signals.
void expectSignalsFree(const std::string& status, int signal) {
  // The /proc masks are hex with signal n at bit n-1, so SIGTERM (15) is 0x4000.
  const unsigned long long bit = 1ull << (signal - 1);
  for (const char* field : {"SigBlk:\t", "SigIgn:\t"}) {
    const size_t at = status.find(field);
    ASSERT_NE(at, std::string::npos) << status;
    // The 16 hex digits after the field name form the 64-bit mask.
    EXPECT_EQ(std::stoull(status.substr(at + std::strlen(field), 16), nullptr, 16) & bit, 0u)
        << field << signal;
  }
}

TEST(ChildProcessTest, StartsWithReadinessNoBlockedSignalsAndDefaultActionsWhateverThisProcessHas) {
  sigset_t terminate, previousMask;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  // SIGTERM is blocked and SIGPIPE ignored in this process, and both are restored at the end. A
  // child that shows neither then proves it did not inherit them.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &terminate, &previousMask), 0);
  struct sigaction ignore {
  }, previousAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previousAction), 0);
  for (bool stopWithParent : {false, true}) {
    SCOPED_TRACE(stopWithParent);
    std::unique_ptr<ChildProcess> child =
        spawnShell("printf 'ready\\n' >&3; exec cat /proc/self/status", true, {}, stopWithParent);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->waitReady(Deadline::afterMilliseconds(kPatience)), STATUS_OK);
    int exitStatus = -1;
    ASSERT_EQ(child->wait(Deadline::afterMilliseconds(kPatience), &exitStatus), STATUS_OK);
    EXPECT_EQ(exitStatus, 0);
    expectSignalsFree(child->output(), SIGTERM);
    expectSignalsFree(child->output(), SIGPIPE);
  }
  ASSERT_EQ(sigaction(SIGPIPE, &previousAction, nullptr), 0);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previousMask, nullptr), 0);
}

TEST(ChildProcessTest, ReadinessComesAsALineOnDescriptorThree) {
  // The readiness pipe is closed right after the line, and read then waits on standard input until
  // stop's SIGTERM ends the shell.
  std::unique_ptr<ChildProcess> ready = spawnShell("printf 'ready\\n' >&3; exec 3>&-; read never", true);
  EXPECT_EQ(ready->waitReady(Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  int exitStatus;
  EXPECT_EQ(ready->stop(Deadline::afterMilliseconds(kPatience), &exitStatus), STATUS_OK);

  std::unique_ptr<ChildProcess> talking = spawnShell("echo one; echo two; exec tail -f /dev/null");
  EXPECT_EQ(talking->waitForOutput("two\n", Deadline::afterMilliseconds(kPatience)), STATUS_OK);
  // tail never exits, so the 50 ms deadline passes before the pipe can end.
  EXPECT_EQ(talking->waitForOutput("three", Deadline::afterMilliseconds(50)), STATUS_TIMED_OUT);
  std::unique_ptr<ChildProcess> quiet = spawnShell("echo one");
  // The output pipe reaches its end when the shell exits without printing two.
  EXPECT_EQ(quiet->waitForOutput("two", Deadline::afterMilliseconds(kPatience)), STATUS_DEAD_OBJECT);

  std::unique_ptr<ChildProcess> failed = spawnShell("exit 1", true);
  // Exiting closes descriptor 3 with nothing written, which gives STATUS_DEAD_OBJECT.
  EXPECT_EQ(failed->waitReady(Deadline::afterMilliseconds(kPatience)), STATUS_DEAD_OBJECT);

  std::unique_ptr<ChildProcess> silent = spawnShell("exec tail -f /dev/null", true);
  EXPECT_EQ(silent->waitReady(Deadline::afterMilliseconds(50)), STATUS_TIMED_OUT);
  EXPECT_EQ(silent->wait(Deadline::afterMilliseconds(50), &exitStatus), STATUS_TIMED_OUT);
  EXPECT_EQ(silent->stop(Deadline::afterMilliseconds(kPatience), &exitStatus), STATUS_OK);
  // tail ends of the SIGTERM that stop sends first, giving 128 + 15 = 143.
  EXPECT_EQ(exitStatus, 128 + SIGTERM);
}

TEST(ChildProcessTest, AProgramThatIsNotThereIsNotFoundAndOneThatCannotRunIsRefused) {
  const struct {
    std::vector<std::string> arguments;
    Status status;
  } cases[] = {
      {{"tessil-no-such-program"}, STATUS_NAME_NOT_FOUND},
      {{"/tessil-no-such-folder/program"}, STATUS_NAME_NOT_FOUND},
      {{"/"}, STATUS_PERMISSION_DENIED},
      {{}, STATUS_BAD_VALUE},
  };
  // / is a folder, so executing it is refused and maps to STATUS_PERMISSION_DENIED. An empty
  // argument list is refused before anything starts.
  for (bool stopWithParent : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.arguments.empty() ? "no program" : c.arguments[0]);
      SpawnRequest request;
      request.arguments = c.arguments;
      request.stopWithParent = stopWithParent;
      std::unique_ptr<ChildProcess> child;
      EXPECT_EQ(ChildProcess::spawn(request, &child), c.status) << stopWithParent;
      EXPECT_EQ(child, nullptr);
    }
  }
}

}  // namespace
}  // namespace tessil
