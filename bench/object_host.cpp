// object_host [--ready-fd N]: the services that object_round_trip and concurrent_calls measure
// (object_bench.h): an echo, a service that calls back the object it is passed, a region of 1 MiB handed over
// as a descriptor or copied into the reply, a handler that sleeps, and the echo as a typed interface served
// by generated code and by hand (typed_echo.h).
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "object_bench.h"
#include "tessil/quarn.h"
#include "tessil/service/host_program.h"
#ifdef TESSIL_BENCH_TYPED_ECHO
#include "typed_echo.h"
#endif

using namespace tessil;

namespace {

// A region of kRegionSize bytes filled with byteAt, its descriptor in `region` and a read-only mapping of it
// (never unmapped: it lives as long as the process) in `bytes`.
Status makeRegion(UniqueFd* region, const uint8_t** bytes) {
  UniqueFd memory(memfd_create("object_host", MFD_CLOEXEC));
  if (!memory.valid() || ftruncate(memory.get(), object_bench::kRegionSize) != 0) return STATUS_NO_MEMORY;
  void* mapped =
      mmap(nullptr, object_bench::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
  if (mapped == MAP_FAILED) return STATUS_NO_MEMORY;
  auto* filled = static_cast<uint8_t*>(mapped);
  for (size_t offset = 0; offset < object_bench::kRegionSize; ++offset)
    filled[offset] = object_bench::byteAt(offset);
  *region = std::move(memory);
  *bytes = filled;
  return STATUS_OK;
}

Status addServices(ServiceHost& host) {
  const sp<IQuarn> echo = sp<LocalService>::make(
      String16("tessil.bench.IEcho"), [](uint32_t, const Parcel& request, Parcel* reply) {
        return reply->writePadded(request.data(), request.dataSize());
      });
  const sp<IQuarn> caller = sp<LocalService>::make(
      String16("tessil.bench.ICaller"), [](uint32_t code, const Parcel& request, Parcel*) -> Status {
        sp<IQuarn> callback;
        if (code != object_bench::CALL_BACK) return STATUS_UNKNOWN_TRANSACTION;
        if (request.readStrongQuarn(&callback) != STATUS_OK || callback == nullptr) return STATUS_BAD_VALUE;
        Parcel empty, answer;
        return callback->sendTransaction(object_bench::CALL_BACK, empty, &answer, 0);
      });
  const sp<IQuarn> sleeper = sp<LocalService>::make(
      String16("tessil.bench.ISleeper"), [](uint32_t, const Parcel& request, Parcel* reply) -> Status {
        int32_t milliseconds = 0;
        Status status = request.readInt32(&milliseconds);
        if (status != STATUS_OK || milliseconds < 0 || milliseconds > 60'000) return STATUS_BAD_VALUE;
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return reply->writeInt32(milliseconds);
      });
  auto region = std::make_shared<UniqueFd>();
  const uint8_t* bytes = nullptr;
  Status status = makeRegion(region.get(), &bytes);
  if (status != STATUS_OK) return status;
  const sp<IQuarn> regionService =
      sp<LocalService>::make(String16("tessil.bench.IRegion"),
                             [region, bytes](uint32_t code, const Parcel&, Parcel* reply) -> Status {
                               if (code == object_bench::REGION_DESCRIPTOR)
                                 return reply->writeDupFileDescriptor(region->get());
                               if (code == object_bench::REGION_BYTES)
                                 return reply->writeByteArray(bytes, object_bench::kParcelBytes);
                               return STATUS_UNKNOWN_TRANSACTION;
                             });
  status = host.addService(String16(object_bench::kEcho), echo);
  if (status == STATUS_OK) status = host.addService(String16(object_bench::kCaller), caller);
  if (status == STATUS_OK) status = host.addService(String16(object_bench::kRegion), regionService);
  if (status == STATUS_OK) status = host.addService(String16(object_bench::kSleeper), sleeper);
#ifdef TESSIL_BENCH_TYPED_ECHO
  if (status == STATUS_OK)
    status = host.addService(String16(typed_echo::kHandWritten), typed_echo::makeHandWrittenService());
  if (status == STATUS_OK)
    status = host.addService(String16(typed_echo::kGenerated), typed_echo::makeGeneratedService());
#endif
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  return runHostProgram(
      argc, argv,
      {.name = "object_host", .addServices = [](ServiceHost& host, std::span<char* const>, std::string*) {
         return addServices(host);
       }});
}
