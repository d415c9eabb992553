#pragma once

#include <unistd.h>

#include <utility>

namespace tessil {

/// The one owner of a file descriptor: closes it when destroyed or reset. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  /// Takes ownership of `fd`; -1 means none.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  /// Gives up ownership without closing and returns the descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor held, if any, and takes `fd` instead.
  void reset(int fd = -1) {
    // close is not retried on EINTR: on Linux the descriptor is released whatever close returns.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tessil
