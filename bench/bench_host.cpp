// bench_host [--ready-fd N] COUNT: hosts COUNT services in one process, named bench.00000 to bench.NNNNN (so
// the manager's order is the order of their numbers), each answering the descriptor query with
// tessil.bench.IBench and every other code with the request's bytes.
#include <cstdio>
#include <span>
#include <string>

#include "tessil/base/decimal.h"
#include "tessil/quarn.h"
#include "tessil/service/host_program.h"

using namespace tessil;

int main(int argc, char* argv[]) {
  return runHostProgram(
      argc, argv,
      {.name = "bench_host",
       .operands = "COUNT",
       .minOperands = 1,
       .maxOperands = 1,
       .addServices = [](ServiceHost& host, std::span<char* const> operands, std::string* failed) -> Status {
         uint64_t count = 0;
         if (!parseDecimal(operands[0], 99'999, &count)) return STATUS_BAD_VALUE;
         // One object under every name: what costs is the names and the connections, not the objects.
         const sp<IQuarn> service = sp<LocalService>::make(
             String16("tessil.bench.IBench"), [](uint32_t, const Parcel& request, Parcel* reply) {
               return reply->writePadded(request.data(), request.dataSize());
             });
         for (uint64_t i = 0; i < count; ++i) {
           char name[32];
           std::snprintf(name, sizeof name, "bench.%05llu", static_cast<unsigned long long>(i));
           const Status status = host.addService(String16(name), service);
           if (status != STATUS_OK) {
             *failed = name;
             return status;
           }
         }
         return STATUS_OK;
       }});
}
