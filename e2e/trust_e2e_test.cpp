// Another user of the same machine (uid 65534) against the programs of the superuser: no program sends a byte
// to a process of theirs, and no folder they could have made or changed is used. Needs root to act as both.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "e2e/e2e_support.h"
#include "tessil/transport/socket.h"

namespace tessil::e2e {
namespace {

constexpr uid_t kOtherUser = 65534;
constexpr size_t kMostConnections = 64;

// Listens at `address` as the other user and writes to `log`: 'r' once it listens, 'a' for each connection,
// and 'd', a count and that many bytes for each read. When `stop` ends, it takes the connections still
// waiting, reads every connection to its end and exits. Runs after fork: system calls only.
[[noreturn]] void impersonate(const sockaddr_un& address, int log, int stop) {
  // Bound as the superuser, so that it may sit even in a folder only the victim can write to; the kernel
  // records the user who listens.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(3);
  if (::listen(listener, kMostConnections) != 0 || ::write(log, "r", 1) != 1) ::_exit(4);
  pollfd watched[2 + kMostConnections] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
  nfds_t count = 2;
  bool stopping = false;
  while (true) {
    if (::poll(watched, count, stopping ? 0 : -1) < 0) continue;
    stopping = stopping || watched[1].revents != 0;
    if (stopping || watched[0].revents != 0) {
      int connection;
      while (count < 2 + kMostConnections && (connection = ::accept(listener, nullptr, nullptr)) >= 0) {
        if (::write(log, "a", 1) != 1) ::_exit(5);
        watched[count++] = {connection, POLLIN, 0};
      }
    }
    for (nfds_t i = 2; i < count;) {
      if (!stopping && watched[i].revents == 0) {
        ++i;
        continue;
      }
      // Accepted connections block, and the test stops the impostor only once its victims are gone.
      unsigned char record[257] = {'d'};
      const ssize_t got = ::read(watched[i].fd, record + 2, 255);
      if (got > 0) {
        record[1] = static_cast<unsigned char>(got);
        if (::write(log, record, got + 2) != got + 2) ::_exit(5);
        if (!stopping) ++i;
        continue;
      }
      ::close(watched[i].fd);
      watched[i] = watched[--count];
    }
    if (stopping && count == 2) ::_exit(0);
  }
}

// A process of the other user that listens at a path and records every connection and byte it receives.
class Impostor {
 public:
  explicit Impostor(const std::string& address) {
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    std::memcpy(socketAddress.sun_path, address.c_str(), address.size());
    UniqueFd logEnd, stopEnd;
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    logPipe_.reset(ends[0]);
    logEnd.reset(ends[1]);
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    stopEnd.reset(ends[0]);
    stop_.reset(ends[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      logPipe_.reset();
      stop_.reset();
      impersonate(socketAddress, logEnd.get(), stopEnd.get());
    }
    // Only the impostor holds these now: the log ends when it exits, and it sees the stop when stop_ closes.
    logEnd.reset();
    stopEnd.reset();
    // A host that keeps reconnecting may be accepted in the same read as the 'r'.
    EXPECT_EQ(readUntil([this] { return !log_.empty(); }).substr(0, 1), "r") << "the impostor did not listen";
  }
  ~Impostor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until it has accepted `count` connections.
  void waitForConnections(size_t count) {
    readUntil([&] { return connections() >= count; });
    EXPECT_GE(connections(), count);
  }
  // Stops it once every connection has ended and returns what all of them sent.
  std::string finish() {
    stop_.reset();
    readUntil([] { return false; });
    // The log ends when the impostor exits, unless it hung and the wait ran out.
    ::kill(pid_, SIGKILL);
    int status = -1;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid_ = -1;
    std::string received;
    parseLog(&received);
    return received;
  }
  size_t connections() const { return parseLog(nullptr); }

 private:
  // Reads the log until `done` holds or it ends; the log so far.
  template <typename Done>
  std::string readUntil(Done done) {
    const Deadline patience = Deadline::afterMilliseconds(kPatienceMilliseconds);
    char buffer[512];
    while (!done() && waitForEvents(logPipe_.get(), POLLIN, patience) == STATUS_OK) {
      const ssize_t got = ::read(logPipe_.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      log_.append(buffer, got);
    }
    return log_;
  }

  // After the 'r': 'a', or 'd', a count and that many bytes. The number of connections.
  size_t parseLog(std::string* received) const {
    size_t connections = 0;
    for (size_t at = 1; at < log_.size();) {
      if (log_[at++] == 'a') {
        ++connections;
        continue;
      }
      const size_t size = at < log_.size() ? static_cast<unsigned char>(log_[at++]) : 0;
      if (received != nullptr) received->append(log_, at, size);
      at += size;
    }
    return connections;
  }

  pid_t pid_ = -1;
  UniqueFd logPipe_;
  UniqueFd stop_;
  std::string log_;
};

class TrustTest : public EndToEndTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    EndToEndTest::SetUp();
  }

  // A folder (or, with `linkTo`, a symbolic link to one) under the test's folder, owned by `owner`.
  std::string make(const std::string& name, uid_t owner, mode_t mode, const std::string& linkTo = "") {
    const std::string path = folder_ + "/" + name;
    if (linkTo.empty()) {
      EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    } else {
      EXPECT_EQ(::symlink((folder_ + "/" + linkTo).c_str(), path.c_str()), 0) << path;
    }
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    return path;
  }

  // Where the impostor listens and who owns what around it; `place` is under a folder of the case's own.
  struct Layout {
    const char* name;
    // The default address, with XDG_RUNTIME_DIR at `runtime`, a folder like /tmp (the superuser's, sticky,
    // open to all): `place` is then runtime/tessil. Otherwise TESSIL_SERVICE_MANAGER chooses `place`.
    bool byDefault;
    const char* place;
    uid_t owner;
    mode_t mode;
    // Makes `place` a link, owned by `owner`, to this folder of the superuser (mode 0700).
    const char* linkTo;
    // What a service's process reports.
    const char* refusal;
    // What the daemon reports after "cannot serve at ADDRESS: ", after "the folder PLACE " when `namesPlace`.
    bool namesPlace;
    const char* daemonReason;
  };

  // Every program pointed at the impostor refuses, and not one byte reaches it.
  void expectRefusedByEveryProgram(const Layout& c, const std::string& base) {
    SCOPED_TRACE(c.name);
    const std::string root = make(base, 0, 0700);
    if (c.byDefault) make(base + "/runtime", 0, 01777);
    if (c.linkTo != nullptr) make(base + "/" + c.linkTo, 0, 0700);
    const std::string place =
        make(base + "/" + c.place, c.owner, c.mode, c.linkTo != nullptr ? base + "/" + c.linkTo : "");
    const std::string address = place + "/servicemanager";
    const std::vector<std::pair<std::string, std::string>> environment =
        c.byDefault ? std::vector<std::pair<std::string, std::string>>{{"TESSIL_SERVICE_MANAGER", ""},
                                                                       {"XDG_RUNTIME_DIR", root + "/runtime"}}
                    : std::vector<std::pair<std::string, std::string>>{{"TESSIL_SERVICE_MANAGER", address}};
    Impostor impostor(address);
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"list"}, {"call", "echo", "1", "i32", "5"}}) {
      const Finished run = dovel(arguments, environment);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "dovel: Unable to get default service manager!\n");
      EXPECT_EQ(run.status, 20);
    }
    const Finished host = finish(*start("tessil-samples", {}, false, environment));
    EXPECT_EQ(host.err, "tessil-samples: no service manager at " + address + ": " + c.refusal + "\n");
    EXPECT_EQ(host.status, 1);
    const Finished daemon = finish(*start("tessil-servicemanager", {}, false, environment));
    EXPECT_EQ(daemon.err, "tessil-servicemanager: cannot serve at " + address + ": " +
                              (c.namesPlace ? "the folder " + place + " " : "") + c.daemonReason + "\n");
    EXPECT_EQ(daemon.status, 1);
    EXPECT_EQ(impostor.finish(), "");
  }
};

TEST_F(TrustTest, AListenerOfAnotherUserIsNeverSentAByte) {
  const Layout cases[] = {
      {"in the user's own folder, at the default address", true, "runtime/tessil", 0, 0700, nullptr,
       "untrusted peer", false, "already exists"},
      {"at a chosen address in a sticky folder open to all", false, "shared", 0, 01777, nullptr,
       "untrusted peer", false, "already exists"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) expectRefusedByEveryProgram(cases[i], std::to_string(i));
}

TEST_F(TrustTest, AFolderAnotherUserMadeOrCanChangeIsRefused) {
  const Layout cases[] = {
      {"the default folder made first by another user", true, "runtime/tessil", kOtherUser, 0755, nullptr,
       "unsafe folder", true, "belongs to user 65534"},
      {"the default folder a link of another user", true, "runtime/tessil", kOtherUser, 0, "hidden",
       "unsafe folder", true, "is a symbolic link"},
      {"the default folder open to others", true, "runtime/tessil", 0, 0711, nullptr, "unsafe folder", true,
       "is open to other users (mode 0711)"},
      {"a chosen folder of another user", false, "theirs", kOtherUser, 0755, nullptr, "unsafe folder", true,
       "belongs to user 65534"},
      {"a chosen folder others may write to", false, "open", 0, 0777, nullptr, "unsafe folder", true,
       "may be written by other users (mode 0777)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) expectRefusedByEveryProgram(cases[i], std::to_string(i));
}

TEST_F(TrustTest, AServiceHostPointedAtAnImpostorKeepsTryingAndRegistersNothing) {
  std::unique_ptr<ChildProcess> host = startReady("tessil-test-host", {"held=echo"});
  ASSERT_NE(host, nullptr);
  int status;
  ASSERT_EQ(manager_->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  manager_.reset();
  {
    Impostor impostor(address_);
    // Each try connects, finds another user there and leaves at once: three show that the host keeps on.
    impostor.waitForConnections(3);
    const Finished fresh = finish(*start("tessil-test-host", {"fresh=echo"}));
    EXPECT_EQ(fresh.err, "tessil-test-host: no service manager at " + address_ + ": untrusted peer\n");
    EXPECT_EQ(fresh.status, 1);
    EXPECT_EQ(impostor.finish(), "");
  }
  // The user's own manager at the same address gets the name back from the host that kept trying.
  manager_ = startReady("tessil-servicemanager");
  ASSERT_NE(manager_, nullptr);
  const Deadline patience = Deadline::afterMilliseconds(kPatienceMilliseconds);
  while (dovel({"check", "held"}).out != "Service held: found\n" && !patience.expired()) {
  }
  EXPECT_EQ(dovel({"check", "held"}).out, "Service held: found\n");
  EXPECT_EQ(dovel({"check", "fresh"}).out, "Service fresh: not found\n");
}

TEST_F(TrustTest, ASessionMakesItsFolderOnlyWhereNoOtherUserCanChangeIt) {
  make("theirs", kOtherUser, 0755);
  make("open", 0, 0777);
  make("sticky", 0, 01777);
  make("link-to-theirs", 0, 0, "theirs");
  make("link-to-sticky", kOtherUser, 0, "sticky");
  const std::string refusal = "tessil-session: could not create a private folder: the folder " + folder_;
  const struct {
    const char* tmpdir;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"theirs", "", refusal + "/theirs belongs to user 65534\n", 125},
      {"open", "", refusal + "/open may be written by other users (mode 0777)\n", 125},
      {"link-to-theirs", "", refusal + "/theirs belongs to user 65534\n", 125},
      {"sticky", folder_ + "/sticky\n700\n", "", 0},
      // Resolved once: the address never leads through the other user's link.
      {"link-to-sticky", folder_ + "/sticky\n700\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    const Finished run = finish(*start(
        "tessil-session",
        {"sh", "-c",
         "echo \"${TESSIL_SERVICE_MANAGER%/tessil-session.*}\"; stat -c %a \"${TESSIL_SERVICE_MANAGER%/*}\""},
        false, {{"TMPDIR", folder_ + "/" + c.tmpdir}}));
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
}

}  // namespace
}  // namespace tessil::e2e
