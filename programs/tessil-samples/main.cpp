// tessil-samples [--ready-fd N]: hosts the sample services echo, settings and launcher.
#include <signal.h>

#include <memory>

#include "samples/samples.h"
#include "tessil/process/readiness.h"
#include "tessil/service/service_host.h"
#include "tessil/text.h"
#include "tessil/transport/address.h"

using namespace tessil;

int main(int argc, char* argv[]) {
  int readyFd, next;
  if (readReadyFdOption(argc, argv, &readyFd, &next) != STATUS_OK || next != argc) {
    terr << "usage: tessil-samples [--ready-fd N]" << endLine;
    return 2;
  }
  std::unique_ptr<ServiceHost> host;
  Status status = ServiceHost::connect(&host);
  if (status != STATUS_OK) {
    terr << "tessil-samples: no service manager at " << serviceManagerAddress().c_str() << ": "
         << statusDescription(status) << endLine;
    return 1;
  }
  status = host->stopOnSignals({SIGTERM, SIGINT});
  if (status == STATUS_OK) status = samples::registerSamples(*host);
  if (status != STATUS_OK) {
    terr << "tessil-samples: could not register the samples: " << statusDescription(status) << endLine;
    return 1;
  }
  // A launcher that stopped listening does not stop the service: it goes on serving.
  if (readyFd >= 0 && (status = announceReadiness(readyFd)) != STATUS_OK)
    terr << "tessil-samples: could not announce readiness: " << statusDescription(status) << endLine;
  status = host->run();
  if (status != STATUS_OK) {
    terr << "tessil-samples: " << statusDescription(status) << endLine;
    return 1;
  }
  return 0;
}
