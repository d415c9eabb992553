#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tool/commands.h"

using tessil::endLine;
using tessil::IServiceDirectory;
using tessil::sp;
using tessil::terr;
using tessil::tout;

namespace {

constexpr char kUsage[] =
    "Usage: dovel [-h|-?]\n"
    "       dovel list\n"
    "       dovel check SERVICE\n"
    "       dovel call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

}  // namespace

int main(int argc, char* argv[]) {
  int exitStatus = 0;
  bool usageWanted = false;
  // Whether the manager answers at all is learnt with the command's first request, saving that request a
  // round trip; a command that sends none asks below.
  sp<IServiceDirectory> serviceManager =
      tessil::defaultServiceManager(tessil::ManagerAnswer::kWithFirstRequest);
  // Ignored: a stream that cannot be written fails again, and is reported, at its first output.
  (void)fflush(stdout);
  if (serviceManager == nullptr) return noServiceManager().exitStatus;
  // Options are scanned only once a manager has answered, since the scanner may itself write to standard
  // error; the scan stops at the first argument that is not an option, so only the first tells.
  if (argc > 1 && argv[1][0] == '-' && !managerAnswered(serviceManager)) return noServiceManager().exitStatus;

  // The leading '+' keeps the scan from reordering arguments: nothing after the command word is an option.
  int option;
  while ((option = getopt(argc, argv, "+h?")) != -1) {
    if (option == 'h' || option == '?') usageWanted = true;
  }

  if (optind >= argc || usageWanted) {
    if (!managerAnswered(serviceManager)) return noServiceManager().exitStatus;
    tout << kUsage;
    return exitStatus;
  }

  CommandResult result;
  if (strcmp(argv[optind], "check") == 0) {
    result = checkCommand(serviceManager, argc, argv);
  } else if (strcmp(argv[optind], "list") == 0) {
    result = listCommand(serviceManager, argc, argv);
  } else if (strcmp(argv[optind], "call") == 0) {
    result = callCommand(serviceManager, argc, argv);
  } else if (!managerAnswered(serviceManager)) {
    result = noServiceManager();
  } else {
    terr << "dovel: Unknown command " << argv[optind] << endLine;
    result = {.exitStatus = 10, .usageWanted = true};
  }
  exitStatus = result.exitStatus;
  if (result.usageWanted) tout << kUsage;
  return exitStatus;
}
