// tessil-test-host [--ready-fd N] NAME=KIND...: hosts services for the end-to-end tests. Names are UTF-8.
// Kinds: echo (tessil.test.IEcho, replies with the request), failing (fails the descriptor query with
// "permission denied"), stalling (tessil.test.IStall: prints "received" on standard output, then never
// answers and blocks the whole process).
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tessil/process/readiness.h"
#include "tessil/service/service_host.h"
#include "tessil/text.h"

using namespace tessil;

namespace {

class FailingDescriptorService : public IQuarn {
 public:
  Status sendTransaction(uint32_t code, const Parcel&, Parcel*, uint32_t) override {
    return code == DESCRIPTOR_QUERY_CODE ? STATUS_PERMISSION_DENIED : STATUS_OK;
  }
};

sp<IQuarn> makeService(const std::string& kind) {
  if (kind == "echo") {
    return sp<LocalService>::make(String16("tessil.test.IEcho"),
                                  [](uint32_t, const Parcel& request, Parcel* reply) {
                                    reply->setData(request.data(), request.dataSize());
                                    return STATUS_OK;
                                  });
  }
  if (kind == "failing") return sp<IQuarn>(new FailingDescriptorService());
  if (kind == "stalling") {
    return sp<LocalService>::make(String16("tessil.test.IStall"),
                                  [](uint32_t, const Parcel&, Parcel*) -> Status {
                                    tout << "received" << endLine;
                                    flushStandardStreams();
                                    while (true) pause();
                                  });
  }
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  int readyFd, next;
  if (readReadyFdOption(argc, argv, &readyFd, &next) != STATUS_OK) return 2;
  std::unique_ptr<ServiceHost> host;
  Status status = ServiceHost::connect(&host);
  if (status == STATUS_OK) status = host->stopOnSignals({SIGTERM, SIGINT});
  if (status != STATUS_OK) {
    terr << "tessil-test-host: " << statusDescription(status) << endLine;
    return 1;
  }
  for (int i = next; i < argc; ++i) {
    const char* equals = strrchr(argv[i], '=');
    sp<IQuarn> service = equals != nullptr ? makeService(equals + 1) : nullptr;
    if (service == nullptr) {
      terr << "tessil-test-host: bad service " << argv[i] << endLine;
      return 2;
    }
    const std::string name(argv[i], static_cast<size_t>(equals - argv[i]));
    status = host->addService(String16::fromUtf8(name), service);
    if (status != STATUS_OK) {
      terr << "tessil-test-host: " << name << ": " << statusDescription(status) << endLine;
      return 3;
    }
  }
  // A launcher that stopped listening does not stop the service: it goes on serving.
  if (readyFd >= 0 && (status = announceReadiness(readyFd)) != STATUS_OK)
    terr << "tessil-test-host: could not announce readiness: " << statusDescription(status) << endLine;
  return host->run() == STATUS_OK ? 0 : 1;
}
