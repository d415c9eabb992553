#include "tessil/session/session.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>

#include <memory>

#include "tessil/base/system_call.h"
#include "tessil/process/child_process.h"
#include "tessil/service/ready_fd_option.h"
#include "tessil/transport/poller.h"
#include "tessil/transport/service_manager_address.h"
#include "tessil/transport/temporary_folder.h"

namespace tessil {

namespace {

// Generous, since sanitizer builds on a shared machine start slowly; a healthy start takes milliseconds.
constexpr long long kStartMilliseconds = 30'000;
constexpr long long kStopMilliseconds = 10'000;

std::string describe(const char* what, Status status) {
  return std::string(what) + ": " + statusDescription(status);
}

// Starts one of the platform's programs and waits for its readiness line.
Status startReady(const std::string& program, const std::string& address,
                  std::unique_ptr<ChildProcess>* child, std::string* problem) {
  SpawnRequest request;
  request.arguments = {program, kReadyFdOption, std::to_string(kChildReadyFd)};
  request.environment = {{kServiceManagerAddressVariable, address}};
  request.withReadiness = true;
  request.stopWithParent = true;
  Status status = ChildProcess::spawn(request, child);
  if (status == STATUS_OK) status = (*child)->waitReady(Deadline::afterMilliseconds(kStartMilliseconds));
  if (status != STATUS_OK) *problem = describe(("could not start " + program).c_str(), status);
  return status;
}

// Waits for the command, passing on the signals that reach the session meanwhile.
Status waitForCommand(ChildProcess& command, int signals, int* exitStatus) {
  while (true) {
    pollfd waiting[2] = {{command.exitFd(), POLLIN, 0}, {signals, POLLIN, 0}};
    if (retryOnInterrupt([&] { return ::poll(waiting, 2, -1); }) < 0) return statusFromErrno(errno);
    if ((waiting[1].revents & POLLIN) != 0) {
      const int signal = takeSignal(signals);
      // Fails only once the command is reaped, which happens below and ends the wait.
      if (signal != 0) (void)command.sendSignal(signal);
    }
    if ((waiting[0].revents & POLLIN) != 0) return command.wait(Deadline::never(), exitStatus);
  }
}

}  // namespace

Status parseSessionArguments(int argc, char* argv[], SessionOptions* options, std::string* problem) {
  int index = 1;
  for (; index < argc; ++index) {
    if (strcmp(argv[index], "--samples") == 0) {
      options->samples = true;
    } else if (strcmp(argv[index], "--") == 0) {
      ++index;
      break;
    } else if (argv[index][0] == '-' && argv[index][1] != '\0') {
      *problem = std::string("unknown option ") + argv[index];
      return STATUS_BAD_VALUE;
    } else {
      break;
    }
  }
  if (index >= argc) {
    *problem = "no command given";
    return STATUS_BAD_VALUE;
  }
  options->command.assign(argv + index, argv + argc);
  return STATUS_OK;
}

int runSession(const SessionOptions& options, const std::string& programFolder, std::string* problem) {
  // Watched before any child starts, so that a signal in between is not lost; children start with it
  // unblocked.
  UniqueFd signals;
  Status status = watchSignals({SIGINT, SIGTERM, SIGHUP}, &signals);
  if (status != STATUS_OK) {
    *problem = describe("could not watch signals", status);
    return kSessionFailureStatus;
  }
  std::unique_ptr<TemporaryFolder> folder;
  std::string unsafe;
  status = TemporaryFolder::create("tessil-session", &folder, &unsafe);
  if (status != STATUS_OK) {
    *problem = status == STATUS_UNSAFE_FOLDER ? "could not create a private folder: " + unsafe
                                              : describe("could not create a private folder", status);
    return kSessionFailureStatus;
  }
  const std::string address = folder->path() + "/servicemanager";

  std::unique_ptr<ChildProcess> manager, samples, command;
  int exitStatus = kSessionFailureStatus;
  if (startReady(programFolder + "/tessil-servicemanager", address, &manager, problem) == STATUS_OK &&
      (!options.samples ||
       startReady(programFolder + "/tessil-samples", address, &samples, problem) == STATUS_OK)) {
    SpawnRequest request;
    request.arguments = options.command;
    request.environment = {{kServiceManagerAddressVariable, address}};
    request.stopWithParent = true;
    status = ChildProcess::spawn(request, &command);
    if (status != STATUS_OK) {
      *problem = describe(("could not run " + options.command[0]).c_str(), status);
      exitStatus = kSessionCommandNotRunStatus;
    } else if ((status = waitForCommand(*command, signals.get(), &exitStatus)) != STATUS_OK) {
      *problem = describe("lost the command", status);
      exitStatus = kSessionFailureStatus;
    }
  }

  // The services go before the manager, so that none of them sees its manager vanish first.
  // Ignored: stop kills what does not go in time, and how the platform's programs ended does not change the
  // command's status.
  int stopped;
  for (std::unique_ptr<ChildProcess>* child : {&samples, &manager}) {
    if (*child != nullptr) (void)(*child)->stop(Deadline::afterMilliseconds(kStopMilliseconds), &stopped);
  }
  return exitStatus;
}

}  // namespace tessil
