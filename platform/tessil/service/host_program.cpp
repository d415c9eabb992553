/*
 * Turns a HostProgram description into a complete main. It checks the option and the operand
 * count, connects a host, watches the stop signals, registers the services, announces readiness
 * and serves until stopped. Each step that fails prints one line on standard error and returns the
 * exit status that runHostProgram's contract gives for it, which the caller returns from main.
 */
#include "tessil/service/host_program.h"

#include <signal.h>

#include <memory>

#include "tessil/base/text_output.h"
#include "tessil/service/readiness.h"
#include "tessil/service/ready_fd_option.h"
#include "tessil/transport/service_manager_address.h"

namespace tessil {

namespace {

int fail(const std::string& program, const std::string& what, Status status, int exitStatus = 1) {
  terr << program.c_str() << ": " << what.c_str() << ": " << statusDescription(status) << endLine;
  return exitStatus;
}

}  // namespace

void announceReadinessOrWarn(const std::string& program, int readyFd) {
  if (readyFd < 0) return;
  const Status status = announceReadiness(readyFd);
  if (status != STATUS_OK) {
    terr << program.c_str() << ": could not announce readiness: " << statusDescription(status) << endLine;
  }
}

int runHostProgram(int argc, char* argv[], const HostProgram& program) {
  int readyFd = -1, next = 1;
  const bool optionsRead = readReadyFdOption(argc, argv, &readyFd, &next) == STATUS_OK;
  // Operands are counted only when the options parsed, so a bad --ready-fd always reaches the
  // usage line. For "p --ready-fd 4 a b", next is 3 and the count is 5 - 3 = 2; kAnyNumber as
  // maxOperands leaves no upper bound.
  const size_t operandCount = optionsRead ? static_cast<size_t>(argc - next) : 0;
  if (!optionsRead || operandCount < program.minOperands || operandCount > program.maxOperands) {
    terr << "usage: " << program.name.c_str() << " [--ready-fd N]";
    if (!program.operands.empty()) terr << " " << program.operands.c_str();
    terr << endLine;
    return 2;
  }
  std::unique_ptr<ServiceHost> host;
  // The threads setting takes effect only when this call starts the runtime; a runtime already
  // current in the process keeps its own pool.
  Status status = ServiceHost::connect(serviceManagerAddress(), &host, {.threads = program.threads});
  if (status != STATUS_OK)
    return fail(program.name, "no service manager at " + serviceManagerAddress(), status);
  status = host->stopOnSignals({SIGTERM, SIGINT});
  if (status != STATUS_OK) return fail(program.name, "could not watch for stop signals", status);
  // The default message; addServices may overwrite it through the pointer before returning a
  // failure.
  std::string failed = "could not register the services";
  // Without addServices, status is still the STATUS_OK from stopOnSignals, so the program serves
  // with no services.
  if (program.addServices) {
    status = program.addServices(*host, std::span<char* const>(argv + next, operandCount), &failed);
  }
  if (status != STATUS_OK) return fail(program.name, failed, status, 3);
  // Announced only after every service was registered, so a launcher waiting for the line can
  // reach them. A failed announcement does not stop serving.
  announceReadinessOrWarn(program.name, readyFd);
  status = host->run();
  if (status != STATUS_OK) return fail(program.name, "stopped serving", status);
  return 0;
}

}  // namespace tessil
