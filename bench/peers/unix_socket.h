// Listening on and connecting to a Unix-domain stream socket at a path, for the peers that take a bare
// socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace peers {

inline bool socketAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

/// A listening socket bound at `path` (which must not exist), close-on-exec; -1 on failure.
inline int listenAt(const std::string& path) {
  sockaddr_un address;
  if (!socketAddress(path, &address)) return -1;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

/// A socket connected to `path`, close-on-exec and blocking; -1 on failure.
inline int connectTo(const std::string& path) {
  sockaddr_un address;
  if (!socketAddress(path, &address)) return -1;
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) return -1;
  if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(connection);
    return -1;
  }
  return connection;
}

}  // namespace peers
