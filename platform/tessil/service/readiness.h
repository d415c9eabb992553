#pragma once

#include "tessil/base/status.h"

namespace tessil {

/// The line that a program writes on its readiness descriptor once it serves, before closing it.
constexpr char kReadyLine[] = "ready\n";

/// Writes kReadyLine to the descriptor and closes it. A reader that went away is STATUS_DEAD_OBJECT, without
/// SIGPIPE: the calling thread's signal mask and the process's dispositions are as they were.
[[nodiscard]] Status announceReadiness(int fd);

}  // namespace tessil
