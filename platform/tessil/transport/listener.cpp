#include "tessil/transport/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "tessil/base/system_call.h"
#include "tessil/transport/path.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/trust.h"

namespace tessil {

namespace {

// Creates every missing folder on the way with mode 0700.
Status makeFolders(const std::string& folder) {
  struct stat info;
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? STATUS_OK : STATUS_BAD_VALUE;
  if (errno != ENOENT) return statusFromErrno(errno);
  const std::string parent = folderOf(folder);
  if (parent != folder) {
    const Status status = makeFolders(parent);
    if (status != STATUS_OK) return status;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return statusFromErrno(errno);
  return STATUS_OK;
}

// Whether something answers at the path: a live listener is never displaced.
bool someoneListens(const std::string& path) {
  UniqueFd probe;
  return connectUnixSocket(path, Deadline::afterMilliseconds(1000), &probe) == STATUS_OK;
}

}  // namespace

Status UnixListener::open(const std::string& path, std::unique_ptr<UnixListener>* listener) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return STATUS_BAD_VALUE;
  std::memcpy(address.sun_path, path.data(), path.size());

  Status status = checkServiceManagerFolder(path);
  if (status == STATUS_NAME_NOT_FOUND) {
    // Checked again once made: another user may have made it first.
    status = makeFolders(folderOf(path));
    if (status == STATUS_OK) status = checkServiceManagerFolder(path);
  }
  if (status != STATUS_OK) return status;

  std::unique_ptr<UnixListener> made(new UnixListener());
  made->path_ = path;
  const std::string lockPath = path + ".lock";
  made->lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!made->lock_) return statusFromErrno(errno);
  if (::flock(made->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? STATUS_ALREADY_EXISTS : statusFromErrno(errno);
  }

  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return STATUS_BAD_VALUE;
    if (someoneListens(path)) return STATUS_ALREADY_EXISTS;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return statusFromErrno(errno);
  }

  made->socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!made->socket_) return statusFromErrno(errno);
  // The socket file takes its mode from the umask at bind time; setting it here leaves no moment in which
  // the file exists with a wider mode.
  const mode_t previousMask = ::umask(0177);
  const int bound = ::bind(made->socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int errorOfBind = errno;
  ::umask(previousMask);
  if (bound != 0) return statusFromErrno(errorOfBind);
  // Without the file's identity the listener never removes it: a stale socket is replaced at the next start.
  struct stat created;
  if (::lstat(path.c_str(), &created) == 0) {
    made->device_ = created.st_dev;
    made->inode_ = created.st_ino;
  }
  if (::listen(made->socket_.get(), SOMAXCONN) != 0) return statusFromErrno(errno);
  *listener = std::move(made);
  return STATUS_OK;
}

UnixListener::~UnixListener() {
  // Only the file this listener created is removed, never one that replaced it.
  struct stat current;
  if (inode_ != 0 && ::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ &&
      current.st_ino == inode_) {
    // A destructor has no one to report to: a file that could not be removed is replaced by the next start.
    (void)::unlink(path_.c_str());
  }
}

Status UnixListener::accept(UniqueFd* connection) {
  while (true) {
    const int accepted = retryOnInterrupt(
        [this] { return ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    if (accepted >= 0) {
      connection->reset(accepted);
      return STATUS_OK;
    }
    // A client that gave up while queued is no failure of the listener: the next one may be there.
    if (errno != ECONNABORTED) return statusFromErrno(errno);
  }
}

}  // namespace tessil
