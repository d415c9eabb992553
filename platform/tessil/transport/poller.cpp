#include "tessil/transport/poller.h"

#include <errno.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "tessil/base/system_call.h"

namespace tessil {

Status Poller::create(std::unique_ptr<Poller>* poller) {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return statusFromErrno(errno);
  poller->reset(new Poller(std::move(epoll)));
  return STATUS_OK;
}

Status Poller::add(int fd, uint32_t events, uint64_t token) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0 ? STATUS_OK : statusFromErrno(errno);
}

Status Poller::modify(int fd, uint32_t events, uint64_t token) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0 ? STATUS_OK : statusFromErrno(errno);
}

void Poller::remove(int fd) {
  // Fails only for a descriptor that is not open or not in the set: either way it is watched no more.
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

Status Poller::wait(Deadline deadline, std::vector<epoll_event>* ready) {
  // The kernel writes into a buffer of the poller's own and only the events that came are copied out:
  // sizing the caller's list to the full batch first would clear it all on every wake-up, which cost more
  // than the rest of a lookup's handling.
  const int count =
      retryOnInterrupt([&] { return ::epoll_wait(epoll_.get(), events_, kBatch, deadline.pollTimeout()); });
  if (count < 0) {
    ready->clear();
    return statusFromErrno(errno);
  }
  ready->assign(events_, events_ + count);
  return STATUS_OK;
}

Status Waker::create(std::unique_ptr<Waker>* waker) {
  UniqueFd event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!event) return statusFromErrno(errno);
  waker->reset(new Waker(std::move(event)));
  return STATUS_OK;
}

void Waker::wake() const {
  const uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can fail here.
  [[maybe_unused]] const ssize_t written = ::write(event_.get(), &one, sizeof one);
}

void Waker::drain() const {
  uint64_t count;
  [[maybe_unused]] const ssize_t got = ::read(event_.get(), &count, sizeof count);
}

Status watchSignals(std::initializer_list<int> signals, UniqueFd* signalFd) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  const int blocked = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (blocked != 0) return statusFromErrno(blocked);
  UniqueFd watcher(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!watcher) return statusFromErrno(errno);
  *signalFd = std::move(watcher);
  return STATUS_OK;
}

int takeSignal(int signalFd) {
  signalfd_siginfo information;
  const ssize_t got = ::read(signalFd, &information, sizeof information);
  return got == static_cast<ssize_t>(sizeof information) ? static_cast<int>(information.ssi_signo) : 0;
}

Status EventLoopControls::create(EventLoopControls* controls) {
  Status status = Poller::create(&controls->poller);
  if (status == STATUS_OK) status = Waker::create(&controls->waker);
  if (status == STATUS_OK) status = controls->poller->add(controls->waker->fd(), EPOLLIN, kWakerToken);
  return status;
}

Status EventLoopControls::stopOnSignals(std::initializer_list<int> signalNumbers) {
  Status status = watchSignals(signalNumbers, &signals);
  if (status == STATUS_OK) status = poller->add(signals.get(), EPOLLIN, kSignalToken);
  return status;
}

}  // namespace tessil
