// tessil-session as a person runs it: a private manager, the samples, a command, and nothing left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e/e2e_support.h"
#include "tessil/transport/socket.h"

namespace tessil::e2e {
namespace {

// Runs tessil-session with its private folders made below a folder of the test's own.
class SessionTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, and its path is kept to pass to tessil-session as TMPDIR and to
  // check afterwards for leftovers.
  void SetUp() override {
    ASSERT_EQ(TemporaryFolder::create("tessil-session-test", &folder_), STATUS_OK);
    temporary_ = folder_->path();
  }

  // Runs tessil-session from the build folder with the given arguments and TMPDIR set to the
  // test's folder, capturing its output. A failed spawn yields a default-constructed Finished.
  Finished session(std::vector<std::string> arguments) {
    SpawnRequest request;
    request.arguments = {buildDir() + "/tessil-session"};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.environment = {{"TMPDIR", temporary_}};
    request.captureOutput = true;
    std::unique_ptr<ChildProcess> child;
    EXPECT_EQ(ChildProcess::spawn(request, &child), STATUS_OK);
    return child != nullptr ? finish(*child) : Finished();
  }

  // Lists what is left in the test's folder, ignoring "." and "..". A folder that cannot be opened
  // counts as holding nothing.
  std::vector<std::string> leftInTemporary() {
    std::vector<std::string> names;
    DIR* folder = opendir(temporary_.c_str());
    if (folder == nullptr) return names;
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
    return names;
  }

  // Each running process's id, and what its file `name` under /proc holds.
  static std::vector<std::pair<std::string, std::string>> readOfEveryProcess(const char* name) {
    std::vector<std::pair<std::string, std::string>> read;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = readdir(proc)) {
      const std::string pid = entry->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream file("/proc/" + pid + "/" + name);
      std::stringstream text;
      text << file.rdbuf();
      read.emplace_back(pid, text.str());
    }
    closedir(proc);
    return read;
  }

  // Processes whose environment names the address: what the session started and did not stop.
  std::vector<std::string> processesUsing(const std::string& address) {
    std::vector<std::string> found;
    for (const auto& [pid, environment] : readOfEveryProcess("environ")) {
      if (environment.find("TESSIL_SERVICE_MANAGER=" + address) != std::string::npos) found.push_back(pid);
    }
    return found;
  }

  // The processes whose parent is `parent`, from /proc.
  std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& [pid, stat] : readOfEveryProcess("stat")) {
      // The parent is the second field after the name, which is in parentheses and may hold anything.
      const size_t nameEnd = stat.rfind(')');
      if (nameEnd == std::string::npos) continue;
      std::istringstream fields(stat.substr(nameEnd + 1));
      std::string state;
      pid_t itsParent = 0;
      if (fields >> state >> itsParent && itsParent == parent) found.push_back(std::stoi(pid));
    }
    return found;
  }

  std::unique_ptr<TemporaryFolder> folder_;
  std::string temporary_;
};

TEST_F(SessionTest, TheReadmeCommandListsAndCallsTheSamples) {
  const std::string dovel = buildDir() + "/dovel";
  const Finished run =
      session({"--samples", "--", "sh", "-c", dovel + " list && " + dovel + " call echo 1 i32 5 s16 hello"});
  EXPECT_EQ(run.out, std::string(kSamplesListed) + kEchoHelloResult);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(leftInTemporary().empty());
}

TEST_F(SessionTest, ReturnsTheCommandsStatusAndLeavesNothingBehind) {
  // The command exits 7 only if the address it was given names an existing socket. Status 7
  // therefore shows both that the socket existed during the command and that the command's status
  // is passed through.
  const Finished run = session(
      {"--", "sh", "-c", "echo \"$TESSIL_SERVICE_MANAGER\"; test -S \"$TESSIL_SERVICE_MANAGER\" && exit 7"});
  EXPECT_EQ(run.status, 7);
  ASSERT_FALSE(run.out.empty());
  // Drops the newline that echo added.
  const std::string address = run.out.substr(0, run.out.size() - 1);
  // rfind with position 0 tests that the address starts with the test's folder.
  EXPECT_EQ(address.rfind(temporary_ + "/", 0), 0u) << address;
  EXPECT_TRUE(leftInTemporary().empty());
  EXPECT_TRUE(processesUsing(address).empty());

  const std::string dovel = buildDir() + "/dovel";
  const Finished withoutSamples = session({dovel, "list"});
  // Without --samples the private manager starts with no services.
  EXPECT_EQ(withoutSamples.out, "Found 0 services:\n");
  EXPECT_EQ(withoutSamples.status, 0);
  const Finished failed = session({"--samples", dovel, "check"});
  EXPECT_EQ(failed.err, "dovel: No service specified for check\n");
  // Status 10 is dovel's own failure status, returned unchanged by the session.
  EXPECT_EQ(failed.status, 10);
  const Finished signalled = session({"sh", "-c", "kill -TERM $$"});
  // The shell kills itself with SIGTERM (15), and the session reports this as 128 + 15 = 143.
  EXPECT_EQ(signalled.status, 128 + 15);
  EXPECT_TRUE(leftInTemporary().empty());
}

TEST_F(SessionTest, KilledOutrightItsChildrenStopAndTheManagerRemovesItsSocket) {
  SpawnRequest request;
  request.arguments = {buildDir() + "/tessil-session",
                       "--samples",
                       "--",
                       "sh",
                       "-c",
                       "echo \"$TESSIL_SERVICE_MANAGER\"; exec tail -f /dev/null"};
  request.environment = {{"TMPDIR", temporary_}};
  request.captureOutput = true;
  std::unique_ptr<ChildProcess> session;
  ASSERT_EQ(ChildProcess::spawn(request, &session), STATUS_OK);
  // The command runs once the manager and the samples are ready.
  ASSERT_EQ(session->waitForOutput("\n", Deadline::afterMilliseconds(kPatienceMilliseconds)), STATUS_OK);
  // The command's first line is the address, here without its newline.
  const std::string address = session->output().substr(0, session->output().size() - 1);
  const std::vector<pid_t> children = childrenOf(session->pid());
  // All three must be direct children of the session for the pidfds below to cover everything it
  // started.
  ASSERT_EQ(children.size(), 3u) << "the manager, the samples and the command";
  // Readable once its process has ended, whoever reaps it.
  std::vector<UniqueFd> ends;
  for (pid_t child : children) {
    // The pidfds are opened while the session is still alive, so each one refers to the process
    // found, even after it is reaped.
    ends.emplace_back(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(ends.back().valid()) << child;
  }

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(session->sendSignal(SIGKILL), STATUS_OK);
  const Deadline deadline = Deadline::afterMilliseconds(kPatienceMilliseconds);
  // One deadline covers every child, so the whole shutdown must fit in one period of patience.
  for (size_t i = 0; i < ends.size(); ++i)
    EXPECT_EQ(waitForEvents(ends[i].get(), POLLIN, deadline), STATUS_OK) << children[i];
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  // The manager's socket file must be gone once its process has ended.
  EXPECT_NE(access(address.c_str(), F_OK), 0) << address;
  // Milliseconds on an idle machine (docs/reliability.md); the margin is for a loaded sanitizer build.
  EXPECT_LT(took, std::chrono::milliseconds(20000));
  // Records the measured time in the test report.
  RecordProperty("children_gone_after_kill_ms", std::to_string(took.count()));
  for (const UniqueFd& end : ends) {
    // Fails for those that ended, as they should have; the others must not outlive the test.
    syscall(SYS_pidfd_send_signal, end.get(), SIGKILL, nullptr, 0);
  }
  int status;
  ASSERT_EQ(session->wait(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  // A session killed by SIGKILL (9) is reported as 128 + 9 = 137.
  EXPECT_EQ(status, 128 + SIGKILL);
}

TEST_F(SessionTest, ItsOwnFailuresHaveStatusesOfTheirOwn) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string err;
    int status;
  } cases[] = {
      {"no command",
       {"--samples"},
       "tessil-session: no command given\nusage: tessil-session [--samples] [--] COMMAND [ARG...]\n",
       125},
      {"an unknown option",
       {"--fast", "true"},
       "tessil-session: unknown option --fast\nusage: tessil-session [--samples] [--] COMMAND [ARG...]\n",
       125},
      {"a command that is not there",
       {"tessil-no-such-command"},
       "tessil-session: could not run tessil-no-such-command: name not found\n",
       127},
  };
  // Usage errors give 125 and a command that cannot be started gives 127. In each case nothing
  // goes to standard output and no folder is left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished run = session(c.arguments);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
  EXPECT_TRUE(leftInTemporary().empty());
}

}  // namespace
}  // namespace tessil::e2e
