// tessil-servicemanager [--ready-fd N]: the service manager daemon, at the platform's address.
#include <signal.h>

#include <memory>
#include <string>

#include "tessil/service/host_program.h"
#include "tessil/service/ready_fd_option.h"
#include "tessil/servicemanager/service_manager.h"
#include "tessil/text.h"
#include "tessil/transport/service_manager_address.h"
#include "tessil/transport/trust.h"

using namespace tessil;

int main(int argc, char* argv[]) {
  int readyFd, next;
  if (readReadyFdOption(argc, argv, &readyFd, &next) != STATUS_OK || next != argc) {
    terr << "usage: tessil-servicemanager [--ready-fd N]" << endLine;
    return 2;
  }
  const std::string address = serviceManagerAddress();
  std::unique_ptr<ServiceManager> manager;
  Status status = ServiceManager::open(address, &manager);
  if (status == STATUS_OK) status = manager->stopOnSignals({SIGTERM, SIGINT});
  if (status != STATUS_OK) {
    std::string reason = statusDescription(status);
    // The status says only that a folder is unsafe; looking again names the folder and what is wrong with it.
    if (status == STATUS_UNSAFE_FOLDER) (void)checkServiceManagerFolder(address, &reason);
    terr << "tessil-servicemanager: cannot serve at " << address.c_str() << ": " << reason.c_str() << endLine;
    return 1;
  }
  announceReadinessOrWarn("tessil-servicemanager", readyFd);
  status = manager->run();
  // Destroying the manager removes its socket.
  manager.reset();
  if (status != STATUS_OK) {
    terr << "tessil-servicemanager: " << statusDescription(status) << endLine;
    return 1;
  }
  return 0;
}
