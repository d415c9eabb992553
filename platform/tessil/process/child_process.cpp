#include "tessil/process/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tessil/base/system_call.h"
#include "tessil/service/readiness.h"
#include "tessil/transport/path.h"
#include "tessil/transport/socket.h"

extern char** environ;

namespace tessil {

namespace {

Status makePipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return statusFromErrno(errno);
  readEnd->reset(ends[0]);
  writeEnd->reset(ends[1]);
  return STATUS_OK;
}

// A descriptor above the ones the child gets by number, so that moving it there never lands on itself
// (dup2 onto the same number would leave close-on-exec set).
Status moveAboveChildNumbers(UniqueFd* fd) {
  if (fd->get() > kChildReadyFd) return STATUS_OK;
  UniqueFd moved(::fcntl(fd->get(), F_DUPFD_CLOEXEC, kChildReadyFd + 1));
  if (!moved) return statusFromErrno(errno);
  *fd = std::move(moved);
  return STATUS_OK;
}

std::vector<std::string> mergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      const size_t length = name.size();
      if (std::strncmp(*entry, name.c_str(), length) == 0 && (*entry)[length] == '=') replaced = true;
    }
    if (!replaced) merged.emplace_back(*entry);
  }
  for (const auto& [name, value] : overrides) merged.push_back(name + "=" + value);
  return merged;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Waits for a child of this process that has been killed. Cannot fail: the child is this process's own and
// not reaped yet, and its status is of no interest.
void reap(pid_t child) {
  int waitStatus;
  (void)retryOnInterrupt([&] { return ::waitpid(child, &waitStatus, 0); });
}

int shellExitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 255;
}

// Appends what the pipe holds now; closes the pipe at its end or on an error.
void drainPipe(UniqueFd* pipe, std::string* into) {
  char buffer[16384];
  while (pipe->valid()) {
    const ssize_t got = retryOnInterrupt([&] { return ::read(pipe->get(), buffer, sizeof buffer); });
    if (got > 0) {
      into->append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EAGAIN) {
      return;
    } else {
      pipe->reset();
    }
  }
}

// The file actions and attributes of one posix_spawn; neither may be used unless `error` is 0.
class SpawnSettings {
 public:
  SpawnSettings() {
    const int actionsError = ::posix_spawn_file_actions_init(&actions);
    const int attributesError = ::posix_spawnattr_init(&attributes);
    actionsMade_ = actionsError == 0;
    attributesMade_ = attributesError == 0;
    error = actionsError != 0 ? actionsError : attributesError;
  }
  ~SpawnSettings() {
    // Destroying what was made only frees memory; a destructor could not report a failure anyway.
    if (actionsMade_) (void)::posix_spawn_file_actions_destroy(&actions);
    if (attributesMade_) (void)::posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // The first failure to make them, an error number; 0 when both were made.
  int error = 0;

 private:
  bool actionsMade_ = false;
  bool attributesMade_ = false;
};

// The signals that the child starts with at their default action, whatever this process does with them.
constexpr int kDefaultedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT};

// The ends of the pipes that the child gets as its readiness descriptor, standard output and standard error;
// -1 where it shares this process's. Each is above the numbers they go to.
struct ChildDescriptors {
  int ready = -1;
  int output = -1;
  int error = -1;
};

// Returns 0 or an error number, as posix_spawn does.
int spawnWithPosixSpawn(const ChildDescriptors& descriptors, char* const argv[], char* const envp[],
                        pid_t* pid) {
  SpawnSettings settings;
  int error = settings.error;
  const std::pair<int, int> moves[] = {{descriptors.ready, kChildReadyFd},
                                       {descriptors.output, STDOUT_FILENO},
                                       {descriptors.error, STDERR_FILENO}};
  for (const auto& [from, to] : moves) {
    if (error == 0 && from >= 0) error = ::posix_spawn_file_actions_adddup2(&settings.actions, from, to);
  }
  // sigemptyset and sigaddset fail only for a signal number that does not exist.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int signal : kDefaultedSignals) sigaddset(&defaults, signal);
  if (error == 0) error = ::posix_spawnattr_setsigmask(&settings.attributes, &empty);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(&settings.attributes, &defaults);
  if (error == 0) {
    error = ::posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error != 0) return error;
  return std::strchr(argv[0], '/') == nullptr
             ? ::posix_spawnp(pid, argv[0], &settings.actions, &settings.attributes, argv, envp)
             : ::posix_spawn(pid, argv[0], &settings.actions, &settings.attributes, argv, envp);
}

// Where to look for the program, in order: the path it names, or each folder of this process's PATH, an empty
// one meaning the current folder, as posix_spawnp looks.
std::vector<std::string> programPaths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* variable = ::getenv("PATH");
  const std::string folders = variable != nullptr ? variable : "/bin:/usr/bin";
  std::vector<std::string> paths;
  size_t start = 0;
  while (true) {
    const size_t end = folders.find(':', start);
    const std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
    paths.push_back(folder.empty() ? program : folder + "/" + program);
    if (end == std::string::npos) return paths;
    start = end + 1;
  }
}

// The child's side between fork and exec: only async-signal-safe calls, nothing allocated. An error number
// goes to `report` (close-on-exec, so a successful exec closes it), and the child ends.
[[noreturn]] void execChild(const ChildDescriptors& descriptors, int report, pid_t parent,
                            char* const paths[], char* const argv[], char* const envp[]) {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  int error = 0;
  for (int signal : kDefaultedSignals) {
    if (::sigaction(signal, &defaultAction, nullptr) != 0) error = errno;
  }
  if (error == 0 && ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) error = errno;
  // A parent that died before the line above sends nothing: this child is an orphan already, and goes.
  if (error == 0 && ::getppid() != parent) ::_exit(128 + SIGTERM);
  if (error == 0 && descriptors.ready >= 0 && ::dup2(descriptors.ready, kChildReadyFd) < 0) error = errno;
  if (error == 0 && descriptors.output >= 0 && ::dup2(descriptors.output, STDOUT_FILENO) < 0) error = errno;
  if (error == 0 && descriptors.error >= 0 && ::dup2(descriptors.error, STDERR_FILENO) < 0) error = errno;
  sigset_t empty;
  sigemptyset(&empty);
  if (error == 0 && ::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) error = errno;
  if (error == 0) {
    // As a PATH search goes: on past what is missing or not allowed; a program found but not allowed is
    // EACCES in the end, and any other failure ends the search.
    bool denied = false;
    char* const* path = paths;
    for (; *path != nullptr; ++path) {
      ::execve(*path, argv, envp);
      error = errno;
      if (error == EACCES) {
        denied = true;
      } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                 error != ETIMEDOUT) {
        break;
      }
    }
    if (*path == nullptr && denied) error = EACCES;
  }
  // Ignored: should the report fail, the parent sees the child exit without having run the program.
  (void)retryOnInterrupt([&] { return ::write(report, &error, sizeof error); });
  ::_exit(127);
}

// Starts the child with fork and exec so that it can be given SIGTERM as its parent-death signal. Returns 0
// or an error number, as posix_spawn does.
int forkAndExec(const ChildDescriptors& descriptors, char* const argv[], char* const envp[], pid_t* pid) {
  std::vector<std::string> paths = programPaths(argv[0]);
  std::vector<char*> pathPointers = pointersTo(paths);
  UniqueFd reportRead, reportWrite;
  Status status = makePipe(&reportRead, &reportWrite);
  if (status == STATUS_OK) status = moveAboveChildNumbers(&reportWrite);
  if (status != STATUS_OK) return -status;

  // Blocked across the fork, so that no handler of this process runs in the child before the child has
  // put back the default actions.
  sigset_t all, previous;
  sigfillset(&all);
  const int blocked = ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  if (blocked != 0) return blocked;
  const pid_t parent = ::getpid();
  const pid_t forked = ::fork();
  if (forked == 0) execChild(descriptors, reportWrite.get(), parent, pathPointers.data(), argv, envp);
  const int forkError = errno;
  // Cannot fail: the mask is the one this thread had.
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (forked < 0) return forkError;

  reportWrite.reset();
  int error = 0;
  const ssize_t got = retryOnInterrupt([&] { return ::read(reportRead.get(), &error, sizeof error); });
  if (got == 0) {
    *pid = forked;
    return 0;
  }
  if (got < 0) {
    error = errno;
    // Cannot fail: the child is this process's own and not reaped yet.
    (void)::kill(forked, SIGKILL);
  } else if (got != sizeof error) {
    error = EIO;
  }
  reap(forked);
  return error;
}

}  // namespace

Status ChildProcess::spawn(const SpawnRequest& request, std::unique_ptr<ChildProcess>* child) {
  if (request.arguments.empty() || request.arguments[0].empty()) return STATUS_BAD_VALUE;
  std::unique_ptr<ChildProcess> made(new ChildProcess());
  UniqueFd readyWrite, outputWrite, errorWrite;
  Status status = STATUS_OK;
  if (request.withReadiness) {
    status = makePipe(&made->ready_, &readyWrite);
    if (status == STATUS_OK) status = moveAboveChildNumbers(&readyWrite);
  }
  if (status == STATUS_OK && request.captureOutput) {
    status = makePipe(&made->outputPipe_, &outputWrite);
    if (status == STATUS_OK) status = makePipe(&made->errorPipe_, &errorWrite);
    if (status == STATUS_OK) status = moveAboveChildNumbers(&outputWrite);
    if (status == STATUS_OK) status = moveAboveChildNumbers(&errorWrite);
    if (status == STATUS_OK) status = setNonBlocking(made->outputPipe_.get());
    if (status == STATUS_OK) status = setNonBlocking(made->errorPipe_.get());
  }
  if (status != STATUS_OK) return status;

  std::vector<std::string> arguments = request.arguments;
  std::vector<std::string> environment = mergedEnvironment(request.environment);
  std::vector<char*> argv = pointersTo(arguments);
  std::vector<char*> envp = pointersTo(environment);
  const ChildDescriptors descriptors{readyWrite.get(), outputWrite.get(), errorWrite.get()};
  const int spawned = request.stopWithParent
                          ? forkAndExec(descriptors, argv.data(), envp.data(), &made->pid_)
                          : spawnWithPosixSpawn(descriptors, argv.data(), envp.data(), &made->pid_);
  if (spawned != 0) {
    made->reaped_ = true;
    if (spawned == EACCES) return STATUS_PERMISSION_DENIED;
    return statusFromErrno(spawned);
  }
  made->exitFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, made->pid_, 0)));
  if (!made->exitFd_) return statusFromErrno(errno);
  *child = std::move(made);
  return STATUS_OK;
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  // Cannot fail: the child is this process's own and not reaped yet.
  (void)::kill(pid_, SIGKILL);
  reap(pid_);
}

Status ChildProcess::waitReady(Deadline deadline) {
  if (!ready_) return STATUS_INVALID_OPERATION;
  const size_t length = std::strlen(kReadyLine);
  while (readyText_.size() < length) {
    const Status waited = waitForEvents(ready_.get(), POLLIN, deadline);
    if (waited != STATUS_OK) return waited;
    char buffer[64];
    const ssize_t got = retryOnInterrupt([&] { return ::read(ready_.get(), buffer, sizeof buffer); });
    if (got <= 0) break;
    readyText_.append(buffer, static_cast<size_t>(got));
  }
  return readyText_.compare(0, length, kReadyLine) == 0 ? STATUS_OK : STATUS_DEAD_OBJECT;
}

Status ChildProcess::sendSignal(int signal) {
  if (reaped_) return STATUS_DEAD_OBJECT;
  return ::kill(pid_, signal) == 0 ? STATUS_OK : statusFromErrno(errno);
}

void ChildProcess::drainOutput() {
  drainPipe(&outputPipe_, &output_);
  drainPipe(&errorPipe_, &errorOutput_);
}

Status ChildProcess::waitForOutput(const std::string& text, Deadline deadline) {
  while (output_.find(text) == std::string::npos) {
    if (!outputPipe_) return STATUS_DEAD_OBJECT;
    const Status waited = waitForEvents(outputPipe_.get(), POLLIN, deadline);
    if (waited != STATUS_OK) return waited;
    drainPipe(&outputPipe_, &output_);
  }
  return STATUS_OK;
}

Status ChildProcess::wait(Deadline deadline, int* exitStatus) {
  while (!reaped_) {
    pollfd waiting[3] = {
        {exitFd_.get(), POLLIN, 0}, {outputPipe_.get(), POLLIN, 0}, {errorPipe_.get(), POLLIN, 0}};
    const int ready = retryOnInterrupt([&] { return ::poll(waiting, 3, deadline.pollTimeout()); });
    if (ready < 0) return statusFromErrno(errno);
    if (ready == 0) return STATUS_TIMED_OUT;
    drainOutput();
    if ((waiting[0].revents & POLLIN) == 0) continue;
    int waitStatus = 0;
    const pid_t got = retryOnInterrupt([&] { return ::waitpid(pid_, &waitStatus, 0); });
    if (got != pid_) return statusFromErrno(errno);
    reaped_ = true;
    exitStatus_ = shellExitStatus(waitStatus);
    // Whatever the child wrote just before it ended is still in the pipes.
    drainOutput();
  }
  *exitStatus = exitStatus_;
  return STATUS_OK;
}

Status ChildProcess::stop(Deadline deadline, int* exitStatus) {
  // Ignored: the signals fail only for a child reaped already, which the wait then reports.
  if (!reaped_) (void)sendSignal(SIGTERM);
  if (wait(deadline, exitStatus) == STATUS_OK) return STATUS_OK;
  (void)sendSignal(SIGKILL);
  return wait(Deadline::never(), exitStatus);
}

std::string executableFolder() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  return folderOf(std::string(path, static_cast<size_t>(length)));
}

}  // namespace tessil
