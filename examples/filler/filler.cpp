// tessil-filler [--ready-fd N]: the service "filler", which fills shared memory for its clients and reports
// its progress to them on the way (filler.h says how to call it).
#include "filler.h"

#include <sys/mman.h>
#include <unistd.h>

#include <span>
#include <string>

#include "tessil/service/host_program.h"

namespace {

// A region of `size` bytes filled with filler::byteAt, as a descriptor.
tessil::Status fillRegion(int32_t size, const tessil::sp<tessil::IQuarn>& progress,
                          tessil::UniqueFd* region) {
  tessil::UniqueFd memory(memfd_create("filler", MFD_CLOEXEC));
  if (!memory.valid() || ftruncate(memory.get(), size) != 0) return tessil::STATUS_NO_MEMORY;
  void* mapped = mmap(nullptr, static_cast<size_t>(size), PROT_WRITE, MAP_SHARED, memory.get(), 0);
  if (mapped == MAP_FAILED) return tessil::STATUS_NO_MEMORY;
  auto* bytes = static_cast<uint8_t*>(mapped);
  tessil::Status status = tessil::STATUS_OK;
  for (int32_t quarter = 1; quarter <= 4 && status == tessil::STATUS_OK; ++quarter) {
    const int64_t from = int64_t{size} * (quarter - 1) / 4;
    const int64_t until = int64_t{size} * quarter / 4;
    for (int64_t offset = from; offset < until; ++offset) bytes[offset] = filler::byteAt(offset);
    // The client is called back while its own call waits for this one: its progress object is served on a
    // thread of its own.
    tessil::Parcel report, answer;
    status = report.writeInterfaceToken(filler::kProgressDescriptor);
    if (status == tessil::STATUS_OK) status = report.writeInt32(quarter * 25);
    if (status == tessil::STATUS_OK) status = progress->sendTransaction(filler::PROGRESS, report, &answer, 0);
  }
  munmap(mapped, static_cast<size_t>(size));
  if (status == tessil::STATUS_OK) *region = std::move(memory);
  return status;
}

tessil::Status fill(uint32_t code, const tessil::Parcel& request, tessil::Parcel* reply) {
  if (code != filler::FILL) return tessil::STATUS_UNKNOWN_TRANSACTION;
  if (!request.enforceInterface(filler::kDescriptor)) return tessil::STATUS_BAD_INTERFACE;
  tessil::sp<tessil::IQuarn> progress;
  int32_t size = 0;
  if (request.readStrongQuarn(&progress) != tessil::STATUS_OK || progress == nullptr ||
      request.readInt32(&size) != tessil::STATUS_OK || size < 1 || size > filler::kMaxSize) {
    return tessil::STATUS_BAD_VALUE;
  }
  tessil::UniqueFd region;
  const tessil::Status status = fillRegion(size, progress, &region);
  if (status != tessil::STATUS_OK) return status;
  return reply->writeFileDescriptor(std::move(region));
}

}  // namespace

int main(int argc, char* argv[]) {
  return tessil::runHostProgram(
      argc, argv,
      {.name = "tessil-filler",
       .addServices = [](tessil::ServiceHost& host, std::span<char* const>, std::string*) -> tessil::Status {
         return host.addService(tessil::String16("filler"),
                                tessil::sp<tessil::LocalService>::make(filler::kDescriptor, fill));
       }});
}
