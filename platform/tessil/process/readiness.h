#pragma once

#include <string>

#include "tessil/base/status.h"

namespace tessil {

/// The line that a program writes on its readiness descriptor once it serves, before closing it.
constexpr char kReadyLine[] = "ready\n";
/// The option that hands a program its readiness descriptor: "--ready-fd N".
constexpr char kReadyFdOption[] = "--ready-fd";

/// Reads a descriptor number as given after --ready-fd: a plain decimal number of at least 3 (0 to 2 are the
/// standard streams). STATUS_BAD_VALUE otherwise.
[[nodiscard]] Status parseReadyFd(const char* text, int* fd);

/// Writes kReadyLine to the descriptor and closes it. A reader that went away is STATUS_DEAD_OBJECT, without
/// SIGPIPE: the calling thread's signal mask and the process's dispositions are as they were.
[[nodiscard]] Status announceReadiness(int fd);

}  // namespace tessil

namespace tessil {

/// Reads the leading option "--ready-fd N" from argv[1] on, if it is there: `readyFd` gets N, or -1 without
/// the option, and `next` the index of the first argument after the options. STATUS_BAD_VALUE for a missing
/// or bad number.
[[nodiscard]] Status readReadyFdOption(int argc, char* argv[], int* readyFd, int* next);

}  // namespace tessil
