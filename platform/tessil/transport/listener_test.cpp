/*
 * Tests UnixListener on real sockets in a fresh temporary folder per test, using connectUnixSocket
 * as the client. They check the modes of the folders and socket it creates, that it removes the
 * socket, that a second live listener is refused, that a stale socket is replaced, and the errors
 * for unusable paths. One test uses a raw socket to check that a client facing a full listen queue
 * waits for room until its deadline.
 */
#include "tessil/transport/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tessil/transport/socket.h"
#include "tessil/transport/temporary_folder.h"

namespace tessil {
namespace {

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TemporaryFolder::create("tessil-listener-test", &temporary_), STATUS_OK);
    folder_ = temporary_->path();
  }

  // lstat reports the entry itself rather than following a link; when it fails, the zeroed struct
  // makes the mode 0.
  mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
  }

  std::unique_ptr<TemporaryFolder> temporary_;
  std::string folder_;
};

TEST_F(ListenerTest, CreatesAPrivateFolderAndSocketAndRemovesTheSocketAtTheEnd) {
  const std::string path = folder_ + "/inner/deeper/manager";
  std::unique_ptr<UnixListener> listener;
  ASSERT_EQ(UnixListener::open(path, &listener), STATUS_OK);
  EXPECT_EQ(modeOf(folder_ + "/inner") & 0777, 0700u);
  EXPECT_EQ(modeOf(folder_ + "/inner/deeper") & 0777, 0700u);
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 0777, 0600u);

  UniqueFd client, accepted;
  ASSERT_EQ(connectUnixSocket(path, Deadline::afterMilliseconds(5000), &client), STATUS_OK);
  ASSERT_EQ(listener->accept(&accepted), STATUS_OK);
  // Only one client connected, so after the first accept the queue is empty.
  EXPECT_EQ(listener->accept(&accepted), STATUS_WOULD_BLOCK);
  listener.reset();
  // Destroying the listener unlinks its path, so a later connect finds no listener and gets
  // STATUS_NO_SERVICE_MANAGER.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  UniqueFd refused;
  EXPECT_EQ(connectUnixSocket(path, Deadline::afterMilliseconds(5000), &refused), STATUS_NO_SERVICE_MANAGER);
}

TEST_F(ListenerTest, AConnectionToAFullListenQueueWaitsForRoomUntilItsDeadline) {
  // A listener with room for one waiting connection that it does not accept yet.
  const std::string path = folder_ + "/full";
  UniqueFd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address keeps the copied path NUL-terminated as long as it is shorter than
  // sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listening.get(), 0), 0);
  std::vector<UniqueFd> waiting;
  Status status = STATUS_OK;
  while (status == STATUS_OK && waiting.size() < 64) {
    UniqueFd client;
    status = connectUnixSocket(path, Deadline::afterMilliseconds(50), &client);
    if (status == STATUS_OK) {
      EXPECT_NE(fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0);
      waiting.push_back(std::move(client));
    }
  }
  // The loop stops when a connect finds the queue full and gives up at its 50 ms deadline, after
  // at least one client got in.
  EXPECT_EQ(status, STATUS_TIMED_OUT);
  ASSERT_FALSE(waiting.empty());

  // Room made while a connection waits lets it through, non-blocking like the others.
  UniqueFd late;
  Status lateStatus = STATUS_TIMED_OUT;
  std::thread connecting(
      [&] { lateStatus = connectUnixSocket(path, Deadline::afterMilliseconds(20000), &late); });
  // Accepting one connection frees a place in the queue while the thread's connect is still inside
  // its 20 second deadline.
  UniqueFd accepted(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted.valid());
  connecting.join();
  ASSERT_EQ(lateStatus, STATUS_OK);
  EXPECT_NE(fcntl(late.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(ListenerTest, NeverDisplacesALiveListenerButReplacesAStaleSocket) {
  const std::string path = folder_ + "/manager";
  std::unique_ptr<UnixListener> first;
  ASSERT_EQ(UnixListener::open(path, &first), STATUS_OK);
  std::unique_ptr<UnixListener> second;
  // The live listener holds the address and the lock, so this open fails and leaves the existing
  // socket file in place.
  EXPECT_EQ(UnixListener::open(path, &second), STATUS_ALREADY_EXISTS);
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));

  // A socket left by a listener that died without cleaning up: bound, never listened on, closed.
  first.reset();
  {
    UniqueFd stale(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Nothing listens at the stale file, so open replaces it and binds again.
  EXPECT_EQ(UnixListener::open(path, &second), STATUS_OK);
}

TEST_F(ListenerTest, RefusesWhatIsNotSafeOrNotASocket) {
  const std::string file = folder_ + "/plain";
  UniqueFd created(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  std::unique_ptr<UnixListener> listener;
  EXPECT_EQ(UnixListener::open(file, &listener), STATUS_BAD_VALUE);
  // A path below a regular file has no usable folder, and open reports it as unsafe.
  EXPECT_EQ(UnixListener::open(folder_ + "/plain/below", &listener), STATUS_UNSAFE_FOLDER);
  // A 120-character name makes the path longer than sun_path can hold.
  EXPECT_EQ(UnixListener::open(folder_ + "/" + std::string(120, 'n'), &listener), STATUS_BAD_VALUE);
  const std::string open = folder_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // A folder that others can write to is refused.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_EQ(UnixListener::open(open + "/manager", &listener), STATUS_UNSAFE_FOLDER);
  // Adding the sticky bit makes the same open folder acceptable.
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  EXPECT_EQ(UnixListener::open(open + "/manager", &listener), STATUS_OK);
}

}  // namespace
}  // namespace tessil
