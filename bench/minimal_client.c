/* The floor for one call made with the platform's protocol: plain C, no platform library. Connects to the
 * manager at $TESSIL_SERVICE_MANAGER, looks up "echo", and sends it the request that
 * `dovel call echo 1 i32 5 s16 hello` sends (interface token, int32 5, string "hello") as transaction 1, then
 * waits for the reply. It skips what dovel adds on top: checks and printing and, unless it is given the word
 * `query`, the descriptor query, whose answer then is the request's interface token as in dovel.
 *
 * It writes and reads frames and messages by hand, as a floor must, mirroring the layout that
 * docs/protocol.md documents: the 20-byte frame header, a reply's status in the place of a transaction's code
 * and the sequence number of the transaction it answers in the place of its flags, and the find request and
 * reply of the manager's operations.
 *
 *   bench_minimal_client [query]
 */
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum {
  kHeaderSize = 20,
  kKindTransaction = 1,
  kKindReply = 2,
  kFindService = 2,
  kDescriptorQuery = 0x5F4E5446
};

static void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = (uint8_t)(value >> (8 * i));
}

static uint32_t get32(const uint8_t* at) {
  return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

/* Appends a string as the parcel lays it out: the unit count, the units, a 0 unit, padding to 4 bytes. */
static size_t putString16(uint8_t* at, const char* ascii) {
  const size_t count = strlen(ascii);
  const size_t size = (4 + (count + 1) * 2 + 3) & ~(size_t)3;
  memset(at, 0, size);
  put32(at, (uint32_t)count);
  for (size_t i = 0; i < count; ++i) at[4 + 2 * i] = (uint8_t)ascii[i];
  return size;
}

static size_t putHeader(uint8_t* frame, uint32_t code, uint32_t target, size_t payload) {
  put32(frame, (uint32_t)(kHeaderSize - 4 + payload));
  put32(frame + 4, kKindTransaction);
  put32(frame + 8, code);
  put32(frame + 12, 0);
  put32(frame + 16, target);
  return kHeaderSize + payload;
}

/* Reads one reply frame into `frame` (at most `capacity` bytes); stores a descriptor that came with it. Only
 * a reply with status 0 to transaction `sequence` of the connection counts. */
static int readReply(int fd, uint32_t sequence, uint8_t* frame, size_t capacity, int* descriptor) {
  size_t have = 0;
  while (have < 4 || have < 4 + (size_t)get32(frame)) {
    if (have >= 4 && 4 + (size_t)get32(frame) > capacity) return -1;
    char control[CMSG_SPACE(sizeof(int))];
    struct iovec data = {frame + have, capacity - have};
    struct msghdr message = {0};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EAGAIN) {
      /* A brokered connection arrives non-blocking. */
      struct pollfd waiter = {fd, POLLIN, 0};
      if (poll(&waiter, 1, 5000) <= 0) return -1;
      continue;
    }
    if (got <= 0) return -1;
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != NULL;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS && descriptor != NULL) {
        memcpy(descriptor, CMSG_DATA(header), sizeof(int));
      }
    }
    have += (size_t)got;
  }
  return frame[4] == kKindReply && get32(frame + 8) == 0 && get32(frame + 12) == sequence ? 0 : -1;
}

static int sendAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EAGAIN) {
      struct pollfd waiter = {fd, POLLOUT, 0};
      if (poll(&waiter, 1, 5000) <= 0) return -1;
      continue;
    }
    if (sent <= 0) return -1;
    bytes += sent;
    size -= (size_t)sent;
  }
  return 0;
}

int main(int argc, char** argv) {
  const int query = argc > 1 && strcmp(argv[1], "query") == 0;
  const char* path = getenv("TESSIL_SERVICE_MANAGER");
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (path == NULL || strlen(path) >= sizeof address.sun_path) return 2;
  strcpy(address.sun_path, path);
  const int manager = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (manager < 0 || connect(manager, (const struct sockaddr*)&address, sizeof address) != 0) return 3;

  uint8_t frame[4096];
  size_t size = putHeader(frame, kFindService, 0, putString16(frame + kHeaderSize, "echo"));
  int service = -1;
  /* The reply holds the service's process (two words) and its handle there; the first lookup of a process
   * brings a connection to it. The lookup is the first transaction on this connection. */
  if (sendAll(manager, frame, size) != 0 || readReply(manager, 1, frame, sizeof frame, &service) != 0 ||
      service < 0 || get32(frame) < kHeaderSize - 4 + 12) {
    return 4;
  }
  const uint32_t handle = get32(frame + kHeaderSize + 8);
  close(manager);

  uint32_t sequence = 1;
  size_t payload = 0;
  if (query) {
    /* The answer's payload, already in place, is the descriptor as a parcel lays out a string: the token. */
    size = putHeader(frame, kDescriptorQuery, handle, 0);
    if (sendAll(service, frame, size) != 0 ||
        readReply(service, sequence++, frame, sizeof frame, NULL) != 0) {
      return 5;
    }
    payload = get32(frame) - (kHeaderSize - 4);
    if (payload > sizeof frame - kHeaderSize - 64) return 5;
  } else {
    payload = putString16(frame + kHeaderSize, "tessil.sample.IEcho");
  }
  put32(frame + kHeaderSize + payload, 5);
  payload += 4;
  payload += putString16(frame + kHeaderSize + payload, "hello");
  size = putHeader(frame, 1, handle, payload);
  if (sendAll(service, frame, size) != 0 || readReply(service, sequence, frame, sizeof frame, NULL) != 0)
    return 5;
  close(service);
  printf("Result: %u bytes\n", get32(frame) - (kHeaderSize - 4));
  return 0;
}
