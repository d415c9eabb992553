#pragma once

#include <string>
#include <vector>

#include "tessil/base/status.h"

namespace tessil {

/// What tessil-session was asked to do.
struct SessionOptions {
  /// Start the sample services too.
  bool samples = false;
  /// The command and its arguments.
  std::vector<std::string> command;
};

/// The exit status of a session that could not be set up or torn down.
constexpr int kSessionFailureStatus = 125;
/// The exit status of a session whose command could not be run.
constexpr int kSessionCommandNotRunStatus = 127;

/// Reads "[--samples] [--] COMMAND [ARG...]" (argv[0] is the program). STATUS_BAD_VALUE when no command is
/// given or an option is unknown; `problem` then says which.
[[nodiscard]] Status parseSessionArguments(int argc, char* argv[], SessionOptions* options,
                                           std::string* problem);

/// Starts a private service manager in a fresh folder of its own (mode 0700, in $TMPDIR or /tmp, which must
/// be safe from other users: see TemporaryFolder::create) and the samples when asked, waiting for both to be
/// ready; runs the command with TESSIL_SERVICE_MANAGER pointing at it, then stops everything and removes the
/// folder. The programs tessil-servicemanager and tessil-samples are taken from `programFolder`.
/// SIGINT, SIGTERM and SIGHUP that reach the session meanwhile are passed on to the command. Should this
/// process die, even of SIGKILL, the manager, the samples and the command get SIGTERM (call from the main
/// thread: the signal follows the thread that started them). Returns the command's exit status as a shell
/// gives it, or kSessionFailureStatus or kSessionCommandNotRunStatus with `problem` set.
int runSession(const SessionOptions& options, const std::string& programFolder, std::string* problem);

}  // namespace tessil
