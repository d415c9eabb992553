#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "tessil/base/status.h"
#include "tessil/service/service_host.h"

namespace tessil {

/// A program whose main hosts services, as runHostProgram runs it.
struct HostProgram {
  /// For operand counts: no upper bound.
  static constexpr size_t kAnyNumber = static_cast<size_t>(-1);

  /// The program's name, which starts each message it prints.
  std::string name = "";
  /// What the usage line shows after "[--ready-fd N]", such as "COUNT"; empty for none.
  std::string operands = "";
  /// How many operands (the arguments after the options) it takes.
  size_t minOperands = 0;
  size_t maxOperands = 0;
  /// How many of its transactions may run at once: the size of the process runtime's pool of serving threads.
  size_t threads = ProcessRuntime::kDefaultThreads;
  /// Registers the program's services on the host, given the operands; none when empty. On a failure it may
  /// set `failed` to what failed, such as the name that could not be registered.
  std::function<Status(ServiceHost& host, std::span<char* const> operands, std::string* failed)> addServices;
};

/// The whole main of a program that hosts services: reads "--ready-fd N" and the operands, connects to the
/// service manager (serviceManagerAddress()), stops on SIGTERM and SIGINT, registers the services, announces
/// readiness on the descriptor if one was given, and serves. Returns the program's exit status: 0 once a stop
/// signal came; 2 for bad arguments, after the usage line "usage: NAME [--ready-fd N] OPERANDS"; 3 when the
/// services could not be registered, and 1 for any other failure, after the line "NAME: WHAT FAILED: REASON"
/// on standard error (WHAT FAILED being "could not register the services" unless addServices said).
[[nodiscard]] int runHostProgram(int argc, char* argv[], const HostProgram& program);

/// Announces readiness on `readyFd` unless it is -1. A failure is reported on standard error as
/// "PROGRAM: could not announce readiness: REASON" and otherwise ignored: a launcher that stopped listening
/// does not stop the program.
void announceReadinessOrWarn(const std::string& program, int readyFd);

}  // namespace tessil
