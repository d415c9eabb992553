// tessil-filler-client SIZE: waits up to ten seconds for the service "filler", asks it to fill SIZE bytes of
// shared memory, prints the progress it reports, then checks the region it hands over. Exit status 0 when
// every byte is as the service promised, 1 otherwise.
#include <sys/mman.h>

#include <cstdlib>
#include <string>

#include "filler.h"
#include "filler_interface.h"
#include "tessil/quarn.h"
#include "tessil/text.h"

using tessil::endLine;
using tessil::terr;
using tessil::tout;

namespace {

constexpr long long kPatienceMilliseconds = 10'000;

// Called by the service, on one of this process's serving threads, while main waits for the fill's reply.
class Progress : public tessil::example::IProgressService {
 public:
  tessil::Result<void> progress(tessil::TransactionContext&, int32_t percent) override {
    tout << "progress " << percent << "%" << endLine;
    return {};
  }
};

// Whether the region holds what filler::byteAt promises.
bool regionIsFilled(const tessil::UniqueFd& region, int32_t size) {
  void* mapped = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, region.get(), 0);
  if (mapped == MAP_FAILED) return false;
  const auto* bytes = static_cast<const uint8_t*>(mapped);
  bool filled = true;
  for (int32_t offset = 0; offset < size && filled; ++offset)
    filled = bytes[offset] == filler::byteAt(offset);
  munmap(mapped, static_cast<size_t>(size));
  return filled;
}

int fail(const char* what, tessil::Status status) {
  terr << "tessil-filler-client: " << what << ": " << tessil::statusDescription(status) << endLine;
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int32_t size = argc == 2 ? std::atoi(argv[1]) : 0;
  if (size < 1 || size > tessil::example::MAX_SIZE) {
    terr << "Usage: tessil-filler-client SIZE" << endLine;
    return 2;
  }
  tessil::sp<tessil::IServiceDirectory> manager = tessil::defaultServiceManager();
  if (manager == nullptr) return fail("no service manager", tessil::STATUS_NO_SERVICE_MANAGER);
  tessil::sp<tessil::IQuarn> service;
  const tessil::Status status =
      manager->waitForService(tessil::String16("filler"), kPatienceMilliseconds, &service);
  if (status != tessil::STATUS_OK) return fail("waiting for filler", status);

  const tessil::example::IFillerProxy filler(service);
  tessil::Result<tessil::UniqueFd> region =
      filler.fill(tessil::example::IProgressProxy(tessil::sp<Progress>::make()), size);
  if (!region.ok()) return fail("filling", region.status());
  const bool filled = regionIsFilled(*region, size);
  tout << "received " << static_cast<unsigned int>(size) << " bytes: " << (filled ? "as promised" : "wrong")
       << endLine;
  return filled ? 0 : 1;
}
