// tessil-test-host [--ready-fd N] NAME=KIND...: hosts services for the end-to-end tests. Names are UTF-8.
// Kinds: echo (tessil.test.IEcho, replies with the request), failing (fails the descriptor query with
// "permission denied"), stalling (tessil.test.IStall: prints "received" on standard output, then never
// answers and blocks the whole process).
#include <string.h>
#include <unistd.h>

#include <span>
#include <string>

#include "tessil/quarn.h"
#include "tessil/service/host_program.h"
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
  return runHostProgram(
      argc, argv,
      {.name = "tessil-test-host",
       .operands = "NAME=KIND...",
       .maxOperands = HostProgram::kAnyNumber,
       .addServices = [](ServiceHost& host, std::span<char* const> operands, std::string* failed) -> Status {
         for (const char* operand : operands) {
           const char* equals = strrchr(operand, '=');
           sp<IQuarn> service = equals != nullptr ? makeService(equals + 1) : nullptr;
           if (service == nullptr) {
             *failed = std::string("bad service ") + operand;
             return STATUS_BAD_VALUE;
           }
           const std::string name(operand, static_cast<size_t>(equals - operand));
           const Status status = host.addService(String16::fromUtf8(name), service);
           if (status != STATUS_OK) {
             *failed = name;
             return status;
           }
         }
         return STATUS_OK;
       }});
}
