// bench_host [--ready-fd N] COUNT: hosts COUNT services in one process, named bench.00000 to bench.NNNNN (so
// the manager's order is the order of their numbers), each answering the descriptor query with
// tessil.bench.IBench and every other code with the request's bytes.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tessil/process/readiness.h"
#include "tessil/service/service_host.h"
#include "tessil/text.h"

using namespace tessil;

int main(int argc, char* argv[]) {
  int readyFd, next;
  if (readReadyFdOption(argc, argv, &readyFd, &next) != STATUS_OK || next + 1 != argc) {
    terr << "usage: bench_host [--ready-fd N] COUNT" << endLine;
    return 2;
  }
  const long count = std::atol(argv[next]);
  std::unique_ptr<ServiceHost> host;
  Status status = ServiceHost::connect(&host);
  if (status == STATUS_OK) status = host->stopOnSignals({SIGTERM, SIGINT});
  if (status != STATUS_OK) {
    terr << "bench_host: " << statusDescription(status) << endLine;
    return 1;
  }
  // One object under every name: what costs is the names and the connections, not the objects.
  const sp<IQuarn> service = sp<LocalService>::make(
      String16("tessil.bench.IBench"), [](uint32_t, const Parcel& request, Parcel* reply) {
        return reply->writePadded(request.data(), request.dataSize());
      });
  for (long i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bench.%05ld", i);
    status = host->addService(String16(name), service);
    if (status != STATUS_OK) {
      terr << "bench_host: " << name << ": " << statusDescription(status) << endLine;
      return 3;
    }
  }
  // A launcher that stopped listening does not stop the service: it goes on serving.
  if (readyFd >= 0 && (status = announceReadiness(readyFd)) != STATUS_OK)
    terr << "bench_host: could not announce readiness: " << statusDescription(status) << endLine;
  status = host->run();
  if (status != STATUS_OK) {
    terr << "bench_host: " << statusDescription(status) << endLine;
    return 1;
  }
  return 0;
}
