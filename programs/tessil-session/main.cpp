// tessil-session [--samples] [--] COMMAND [ARG...]: runs COMMAND against a private service manager.
#include <string>

#include "tessil/process/child_process.h"
#include "tessil/session/session.h"
#include "tessil/text.h"

using namespace tessil;

// Parses the options and command, and on failure prints the problem with the usage line and exits
// with kSessionFailureStatus; otherwise returns runSession's status, printing any problem it
// reported whatever that status is.
int main(int argc, char* argv[]) {
  SessionOptions options;
  std::string problem;
  if (parseSessionArguments(argc, argv, &options, &problem) != STATUS_OK) {
    terr << "tessil-session: " << problem.c_str() << endLine;
    terr << "usage: tessil-session [--samples] [--] COMMAND [ARG...]" << endLine;
    return kSessionFailureStatus;
  }
  const int status = runSession(options, executableFolder(), &problem);
  if (!problem.empty()) terr << "tessil-session: " << problem.c_str() << endLine;
  return status;
}
