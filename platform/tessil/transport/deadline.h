#pragma once

#include <chrono>
#include <climits>

namespace tessil {

/// A point in time on the monotonic clock by which an operation gives up; or never.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline never() { return Deadline(Clock::time_point::max()); }
  static Deadline afterMilliseconds(long long milliseconds) {
    return Deadline(Clock::now() + std::chrono::milliseconds(milliseconds));
  }

  /// The point in time itself, for waits on a condition variable.
  Clock::time_point timePoint() const { return at_; }
  bool isNever() const { return at_ == Clock::time_point::max(); }
  bool expired() const { return !isNever() && Clock::now() >= at_; }
  /// The time left as a timeout for poll or epoll_wait: -1 for never, 0 once expired, otherwise whole
  /// milliseconds rounded up so that a wait never returns before the deadline.
  int pollTimeout() const {
    if (isNever()) return -1;
    const auto left = at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const long long milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
  }
  /// The earlier of the two.
  static Deadline earlier(Deadline a, Deadline b) { return a.at_ < b.at_ ? a : b; }

 private:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  Clock::time_point at_;
};

}  // namespace tessil
