#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"

namespace tessil {

/// A listening Unix stream socket bound at a path, which it removes again when destroyed.
class UnixListener {
 public:
  /// Creates the socket's folder with mode 0700 when it is missing (the folder must then pass
  /// checkServiceManagerFolder), takes the lock file PATH.lock, replaces a stale socket file, and binds the
  /// socket with mode 0600 from the start. STATUS_ALREADY_EXISTS when a live listener holds the address or
  /// another process holds the lock; STATUS_BAD_VALUE when the path is too long or something other than a
  /// socket is in the way; STATUS_UNSAFE_FOLDER for a folder that is not safe from other users.
  /// Changes the process's umask for the moment of the bind: call it before starting threads.
  [[nodiscard]] static Status open(const std::string& path, std::unique_ptr<UnixListener>* listener);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  int fd() const { return socket_.get(); }
  const std::string& path() const { return path_; }
  /// Accepts one waiting connection, non-blocking and close-on-exec; STATUS_WOULD_BLOCK when none waits.
  [[nodiscard]] Status accept(UniqueFd* connection);

 private:
  UnixListener() = default;

  std::string path_;
  UniqueFd socket_;
  UniqueFd lock_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace tessil
