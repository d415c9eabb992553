#include "tessil/service/readiness.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "tessil/base/system_call.h"
#include "tessil/base/unique_fd.h"

namespace tessil {

Status announceReadiness(int fd) {
  UniqueFd owned(fd);
  // A reader that went away must not end the program with SIGPIPE, and the process's dispositions are not
  // ours to change: the signal is blocked in this thread around the write, and one that the write raised is
  // taken before the mask goes back. One pending before belongs to someone else and stays.
  sigset_t pipeSignal, previous, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  const int blocked = ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  if (blocked != 0) return statusFromErrno(blocked);
  sigemptyset(&pending);
  // Fails only for a bad address; the set then reads as empty.
  (void)::sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;

  const size_t length = std::strlen(kReadyLine);
  const ssize_t written = retryOnInterrupt([&] { return ::write(owned.get(), kReadyLine, length); });
  const int writeError = written < 0 ? errno : 0;
  if (writeError == EPIPE && !pendingBefore) {
    const timespec immediately{0, 0};
    // Any other failure means there was none to take, as when SIGPIPE is ignored.
    (void)retryOnInterrupt([&] { return ::sigtimedwait(&pipeSignal, nullptr, &immediately); });
  }
  // Cannot fail: the mask is the one this thread had.
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (written == static_cast<ssize_t>(length)) return STATUS_OK;
  return writeError != 0 ? statusFromErrno(writeError) : STATUS_NOT_ENOUGH_DATA;
}

}  // namespace tessil
