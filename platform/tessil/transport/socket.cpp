#include "tessil/transport/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cstring>

#include "tessil/base/system_call.h"

namespace tessil {

Status makeSocketPair(UniqueFd* first, UniqueFd* second) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    return statusFromErrno(errno);
  }
  first->reset(ends[0]);
  second->reset(ends[1]);
  return STATUS_OK;
}

Status setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return statusFromErrno(errno);
  return STATUS_OK;
}

Status waitForEvents(int fd, short events, Deadline deadline, short* returned) {
  pollfd waiter{fd, events, 0};
  const int ready = retryOnInterrupt([&] { return ::poll(&waiter, 1, deadline.pollTimeout()); });
  if (ready < 0) return statusFromErrno(errno);
  if (ready == 0) return STATUS_TIMED_OUT;
  if (returned != nullptr) *returned = waiter.revents;
  return STATUS_OK;
}

Status connectUnixSocket(const std::string& path, Deadline deadline, UniqueFd* socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return STATUS_BAD_VALUE;
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto connectOnce = [&address](int fd) -> Status {
    const int connected = retryOnInterrupt(
        [&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address); });
    // A connect that a signal interrupted may have completed meanwhile.
    if (connected == 0 || errno == EISCONN) return STATUS_OK;
    if (errno == EAGAIN || errno == EINPROGRESS) return STATUS_TIMED_OUT;
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return STATUS_NO_SERVICE_MANAGER;
    return statusFromErrno(errno);
  };
  // Usually the listen queue has room and a non-blocking connect completes at once: three system calls fewer
  // than the blocking one below, which every short-lived client would pay.
  UniqueFd connecting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!connecting) return statusFromErrno(errno);
  Status status = connectOnce(connecting.get());
  if (status != STATUS_TIMED_OUT) {
    if (status == STATUS_OK) *socket = std::move(connecting);
    return status;
  }
  // A full listen queue: a blocking connect waits for room, for at most the send timeout; a non-blocking one
  // fails at once with EAGAIN and leaves nothing to wait on.
  connecting.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connecting) return statusFromErrno(errno);
  if (!deadline.isNever()) {
    const int milliseconds = deadline.pollTimeout();
    if (milliseconds == 0) return STATUS_TIMED_OUT;
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    if (::setsockopt(connecting.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
      return statusFromErrno(errno);
    }
  }
  status = connectOnce(connecting.get());
  if (status == STATUS_OK) status = setNonBlocking(connecting.get());
  if (status != STATUS_OK) return status;
  *socket = std::move(connecting);
  return STATUS_OK;
}

Status sendWithDescriptors(int fd, const uint8_t* bytes, size_t size, const int* descriptors,
                           size_t descriptorCount, size_t* sent) {
  *sent = 0;
  if (descriptorCount > kMaxFrameDescriptors) return STATUS_BAD_VALUE;
  iovec data{const_cast<uint8_t*>(bytes), size};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
  if (descriptorCount > 0) {
    std::memset(control, 0, sizeof control);
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptorCount);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptorCount);
    std::memcpy(CMSG_DATA(header), descriptors, sizeof(int) * descriptorCount);
  }
  const ssize_t written =
      retryOnInterrupt([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
  if (written < 0) return statusFromErrno(errno);
  *sent = static_cast<size_t>(written);
  return STATUS_OK;
}

Status receiveWithDescriptors(int fd, uint8_t* buffer, size_t capacity, size_t* received,
                              std::vector<UniqueFd>* descriptors, bool* descriptorsLost) {
  *received = 0;
  if (descriptorsLost != nullptr) *descriptorsLost = false;
  iovec data{buffer, capacity};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got =
      retryOnInterrupt([&] { return ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
  if (got < 0) return statusFromErrno(errno);

  // Every descriptor that arrived is owned from here on, so that each error path below closes it.
  std::vector<UniqueFd> arrived;
  bool foreign = false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      foreign = true;
      continue;
    }
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int descriptor;
      std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
      arrived.emplace_back(descriptor);
    }
  }
  if (foreign) return STATUS_BAD_MESSAGE;
  if ((message.msg_flags & MSG_CTRUNC) != 0) {
    // With no descriptor free the kernel drops what it cannot install and cuts the control data short, after
    // installing some or none; a peer that sends more than the buffer holds gets the same cut. The bytes are
    // whole: a frame whose descriptors are only partly here is worth none of them, so those that came are
    // closed and the bytes go on without.
    if (descriptorsLost == nullptr || got <= 0) return STATUS_BAD_MESSAGE;
    arrived.clear();
    *descriptorsLost = true;
  }
  if (got == 0 && capacity > 0) return STATUS_DEAD_OBJECT;
  for (UniqueFd& descriptor : arrived) descriptors->push_back(std::move(descriptor));
  *received = static_cast<size_t>(got);
  return STATUS_OK;
}

Status peerCredentials(int fd, uid_t* uid, pid_t* pid, gid_t* gid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return statusFromErrno(errno);
  if (size != sizeof credentials) return STATUS_BAD_VALUE;
  *uid = credentials.uid;
  *pid = credentials.pid;
  if (gid != nullptr) *gid = credentials.gid;
  return STATUS_OK;
}

Status raiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return statusFromErrno(errno);
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kWantedDescriptorLimit
                            ? kWantedDescriptorLimit
                            : limit.rlim_max;
  if (limit.rlim_cur >= wanted) return STATUS_OK;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? STATUS_OK : statusFromErrno(errno);
}

Status checkStreamSocket(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  // ENOTSOCK for a file or a pipe.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
    return STATUS_BAD_MESSAGE;
  return STATUS_OK;
}

bool peerHasHungUp(int fd) {
  pollfd probe{fd, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace tessil
