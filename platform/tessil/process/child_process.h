#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"
#include "tessil/transport/deadline.h"

namespace tessil {

/// What to start.
struct SpawnRequest {
  /// The program and its arguments; a program name without a slash is looked up on PATH.
  std::vector<std::string> arguments;
  /// Variables to set in the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  /// Give the child a readiness pipe as descriptor 3 (see waitReady).
  bool withReadiness = false;
  /// Collect the child's standard output and standard error instead of sharing this process's.
  bool captureOutput = false;
  /// Start the child (with fork and exec) so that it gets SIGTERM when this process dies, even of SIGKILL.
  /// The signal follows the thread that spawns: spawn from one that lives as long as the process.
  bool stopWithParent = false;
};

/// The descriptor number that a child started with a readiness pipe finds it at.
constexpr int kChildReadyFd = 3;

/// A child process, started with posix_spawn (or fork and exec): default signal dispositions and an empty
/// signal mask, no descriptors of this process but the standard ones (and the readiness pipe). Killed
/// (SIGKILL) and reaped when destroyed while still running, so that none outlives its owner by accident.
class ChildProcess {
 public:
  /// STATUS_NAME_NOT_FOUND when the program does not exist, STATUS_PERMISSION_DENIED when it cannot be run.
  [[nodiscard]] static Status spawn(const SpawnRequest& request, std::unique_ptr<ChildProcess>* child);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// A descriptor that becomes readable when the child exits.
  int exitFd() const { return exitFd_.get(); }
  bool running() const { return !reaped_; }

  /// Waits for the readiness line: STATUS_OK; STATUS_DEAD_OBJECT when the child closed the pipe without it
  /// (it failed or exited); STATUS_TIMED_OUT at the deadline.
  [[nodiscard]] Status waitReady(Deadline deadline);
  /// Sends a signal, unless the child has already been reaped.
  [[nodiscard]] Status sendSignal(int signal);
  /// Waits for the child to exit, collecting its output meanwhile; the exit status as a shell gives it (the
  /// exit code, or 128 plus the number of the signal that ended it). STATUS_TIMED_OUT at the deadline.
  [[nodiscard]] Status wait(Deadline deadline, int* exitStatus);
  /// Sends SIGTERM and waits until the deadline, then SIGKILL and waits for good.
  [[nodiscard]] Status stop(Deadline deadline, int* exitStatus);

  /// Waits until the captured standard output holds `text`: STATUS_DEAD_OBJECT when it ends without it,
  /// STATUS_TIMED_OUT at the deadline.
  [[nodiscard]] Status waitForOutput(const std::string& text, Deadline deadline);

  /// What the child wrote so far on its standard output and standard error when they are captured.
  const std::string& output() const { return output_; }
  const std::string& errorOutput() const { return errorOutput_; }

 private:
  ChildProcess() = default;
  // Reads what the capture pipes hold now; closes each at its end.
  void drainOutput();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitStatus_ = 0;
  UniqueFd exitFd_;
  UniqueFd ready_;
  std::string readyText_;
  UniqueFd outputPipe_;
  UniqueFd errorPipe_;
  std::string output_;
  std::string errorOutput_;
};

/// The folder of this process's executable, from /proc/self/exe; empty when it cannot be read.
std::string executableFolder();

}  // namespace tessil
