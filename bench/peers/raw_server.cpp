// raw_server [--ready-fd N] PATH: the floor for the peers. Listens on a Unix-domain socket and serves each
// connection on its own thread with plain reads and writes: a request is kMessageSize bytes whose first byte
// says what to do ('e' echo, 's' sleep then echo, 'b' the reply's bytes, 'm' the region's descriptor).
#include <sys/socket.h>

#include <thread>

#include "harness.h"
#include "raw_protocol.h"
#include "unix_socket.h"

namespace {

bool sendAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

void serve(int connection, int region, const std::vector<uint8_t>* reply) {
  uint8_t message[peers::kMessageSize];
  while (peers::receiveAll(connection, message, sizeof message)) {
    bool sent = false;
    switch (message[0]) {
      case 's':
        usleep(peers::kSlowMicroseconds);
        [[fallthrough]];
      case 'e':
        sent = sendAll(connection, message, sizeof message);
        break;
      case 'b':
        sent = sendAll(connection, reply->data(), reply->size());
        break;
      case 'm':
        sent = peers::sendDescriptor(connection, region);
        break;
    }
    if (!sent) break;
  }
  close(connection);
}

}  // namespace

int main(int argc, char* argv[]) {
  const int ready = peers::takeReadyFd(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: raw_server [--ready-fd N] PATH\n");
    return 2;
  }
  const int region = peers::makeRegion();
  const std::vector<uint8_t> reply = peers::replyBytes();
  const int listener = peers::listenAt(argv[1]);
  if (region < 0 || listener < 0) peers::fail(argv[0], "cannot listen");
  peers::announceReady(ready);
  for (;;) {
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::thread(serve, connection, region, &reply).detach();
  }
}
