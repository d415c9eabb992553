#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"
#include "tessil/transport/deadline.h"

namespace tessil {

/// A level-triggered readiness set of descriptors, each with a token that comes back with its events.
class Poller {
 public:
  [[nodiscard]] static Status create(std::unique_ptr<Poller>* poller);

  [[nodiscard]] Status add(int fd, uint32_t events, uint64_t token);
  [[nodiscard]] Status modify(int fd, uint32_t events, uint64_t token);
  void remove(int fd);
  /// Waits for events until the deadline and replaces `ready` with them; an empty list at the deadline.
  [[nodiscard]] Status wait(Deadline deadline, std::vector<epoll_event>* ready);

 private:
  explicit Poller(UniqueFd epoll) : epoll_(std::move(epoll)) {}
  // The most events one wait takes.
  static constexpr int kBatch = 256;
  UniqueFd epoll_;
  epoll_event events_[kBatch];
};

/// An eventfd that another thread or a signal handler sets to wake an event loop.
class Waker {
 public:
  [[nodiscard]] static Status create(std::unique_ptr<Waker>* waker);
  int fd() const { return event_.get(); }
  /// Async-signal-safe.
  void wake() const;
  /// Clears the wake-up.
  void drain() const;

 private:
  explicit Waker(UniqueFd event) : event_(std::move(event)) {}
  UniqueFd event_;
};

/// Blocks the signals in the calling thread (threads started later inherit that) and returns a non-blocking
/// signalfd that becomes readable when one of them arrives.
[[nodiscard]] Status watchSignals(std::initializer_list<int> signals, UniqueFd* signalFd);

/// Reads one pending signal from a signalfd: its number, or 0 when none is pending.
int takeSignal(int signalFd);

/// The token under which EventLoopControls registers its waker.
constexpr uint64_t kWakerToken = 2;
/// The token under which EventLoopControls registers the signals that stop the loop.
constexpr uint64_t kSignalToken = 3;

/// What an event loop needs besides the descriptors it serves: a poller, a waker that stops the loop from
/// another thread or a signal handler, and the signals that stop it. Tokens below 16 are the loop's own.
struct EventLoopControls {
  /// Makes the poller and the waker, the waker registered under kWakerToken.
  [[nodiscard]] static Status create(EventLoopControls* controls);
  /// Watches the signals and registers them under kSignalToken.
  [[nodiscard]] Status stopOnSignals(std::initializer_list<int> signals);

  std::unique_ptr<Poller> poller;
  std::unique_ptr<Waker> waker;
  UniqueFd signals;
};

}  // namespace tessil
