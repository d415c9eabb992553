#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"
#include "tessil/transport/deadline.h"
#include "tessil/transport/frame.h"

namespace tessil {

/// A connected pair of Unix stream sockets, both non-blocking and close-on-exec.
[[nodiscard]] Status makeSocketPair(UniqueFd* first, UniqueFd* second);

/// Makes the descriptor non-blocking.
[[nodiscard]] Status setNonBlocking(int fd);

/// Connects to the Unix stream socket at `path` and returns a non-blocking, close-on-exec socket.
/// STATUS_NO_SERVICE_MANAGER when nothing listens there, STATUS_BAD_VALUE for a path that does not fit in
/// a socket address, STATUS_TIMED_OUT when the listener's queue stays full until the deadline.
[[nodiscard]] Status connectUnixSocket(const std::string& path, Deadline deadline, UniqueFd* socket);

/// Waits until `fd` is ready for any of `events` (poll flags) or has hung up, retrying on EINTR.
/// STATUS_TIMED_OUT at the deadline; the events that came are stored in `returned` when it is not null.
[[nodiscard]] Status waitForEvents(int fd, short events, Deadline deadline, short* returned = nullptr);

/// One non-blocking sendmsg of `bytes` with the given descriptors (at most kMaxFrameDescriptors) attached to
/// its first byte, never raising SIGPIPE. `sent` receives how many bytes went out (the descriptors go with
/// the first one). STATUS_WOULD_BLOCK when the socket takes nothing now, STATUS_DEAD_OBJECT when the peer is
/// gone.
[[nodiscard]] Status sendWithDescriptors(int fd, const uint8_t* bytes, size_t size, const int* descriptors,
                                         size_t descriptorCount, size_t* sent);

/// One non-blocking recvmsg into `buffer`, with room for kMaxFrameDescriptors descriptors; received ones are
/// appended to `descriptors`, close-on-exec. STATUS_WOULD_BLOCK when nothing is there, STATUS_DEAD_OBJECT at
/// the end of the stream or on a reset. Control data cut short (the peer sent more than fit, or this process
/// had no descriptor free for some) closes the descriptors that came: with `descriptorsLost` given, the bytes
/// are received with it set, otherwise the read fails with STATUS_BAD_MESSAGE.
[[nodiscard]] Status receiveWithDescriptors(int fd, uint8_t* buffer, size_t capacity, size_t* received,
                                            std::vector<UniqueFd>* descriptors,
                                            bool* descriptorsLost = nullptr);

/// The soft descriptor limit that a process serving many connections asks for, within its hard limit.
constexpr unsigned long kWantedDescriptorLimit = 65536;

/// Raises the soft limit on open descriptors towards kWantedDescriptorLimit: the usual 1,024 would cap a
/// process that serves connections far below its own limits.
[[nodiscard]] Status raiseDescriptorLimit();

/// The user, process and group of the peer of a connected Unix socket, as the kernel recorded them when it
/// connected; never anything the peer says of itself. `gid` may be null.
[[nodiscard]] Status peerCredentials(int fd, uid_t* uid, pid_t* pid, gid_t* gid = nullptr);

/// STATUS_OK when `fd` is a stream socket, the only kind of descriptor that the manager passes;
/// STATUS_BAD_MESSAGE for anything else (a file, a pipe, a datagram or sequenced-packet socket). One system
/// call: it is meant for descriptors from a manager already checked, and a stream socket that is no
/// connection (never connected, or not a Unix one) fails at its first use.
[[nodiscard]] Status checkStreamSocket(int fd);

/// Whether the peer of a connected stream socket has closed its end, without consuming anything.
bool peerHasHungUp(int fd);

}  // namespace tessil
