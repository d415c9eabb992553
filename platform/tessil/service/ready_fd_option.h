#pragma once

#include "tessil/base/status.h"

namespace tessil {

/// The option that hands a program its readiness descriptor: "--ready-fd N".
constexpr char kReadyFdOption[] = "--ready-fd";

/// Reads a descriptor number as given after --ready-fd: a plain decimal number from 3 to 1,000,000 (0 to 2
/// are the standard streams). STATUS_BAD_VALUE otherwise.
[[nodiscard]] Status parseReadyFd(const char* text, int* fd);

/// Reads the leading option "--ready-fd N" from argv[1] on, if it is there: `readyFd` gets N, or -1 without
/// the option, and `next` the index of the first argument after the options. STATUS_BAD_VALUE for a missing
/// or bad number.
[[nodiscard]] Status readReadyFdOption(int argc, char* argv[], int* readyFd, int* next);

}  // namespace tessil
