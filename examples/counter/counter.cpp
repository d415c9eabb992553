// tessil-counter [--ready-fd N]: the service "counter", a total that lives as long as the process.
// Every request starts with the interface token tessil.example.ICounter; each code replies with one int32:
//   1 add AMOUNT (int32): the new total
//   2 get: the total
//   3 reset: the total before the reset
// runHostProgram does the rest: with --ready-fd N it writes "ready" to descriptor N once the service is
// registered, and SIGTERM and SIGINT stop it with status 0.
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "tessil/quarn.h"
#include "tessil/service/host_program.h"

namespace {

const tessil::String16 kDescriptor("tessil.example.ICounter");

enum : uint32_t { ADD = 1, GET = 2, RESET = 3 };

// The total is the handler's own state; the LocalService that holds the handler owns it.
class Counter {
 public:
  tessil::Status operator()(uint32_t code, const tessil::Parcel& request, tessil::Parcel* reply) {
    if (!request.enforceInterface(kDescriptor)) return tessil::STATUS_BAD_INTERFACE;
    switch (code) {
      case ADD: {
        int32_t amount;
        if (request.readInt32(&amount) != tessil::STATUS_OK) return tessil::STATUS_BAD_VALUE;
        // Unsigned arithmetic wraps where a signed overflow would be undefined.
        total_ = static_cast<int32_t>(static_cast<uint32_t>(total_) + static_cast<uint32_t>(amount));
        return reply->writeInt32(total_);
      }
      case GET:
        return reply->writeInt32(total_);
      case RESET:
        return reply->writeInt32(std::exchange(total_, 0));
      default:
        return tessil::STATUS_UNKNOWN_TRANSACTION;
    }
  }

 private:
  int32_t total_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
  return tessil::runHostProgram(
      argc, argv,
      {.name = "tessil-counter",
       .addServices = [](tessil::ServiceHost& host, std::span<char* const>, std::string*) -> tessil::Status {
         return host.addService(tessil::String16("counter"),
                                tessil::sp<tessil::LocalService>::make(kDescriptor, Counter()));
       }});
}
