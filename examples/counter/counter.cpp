// tessil-counter [--ready-fd N]: the service "counter", a total that lives as long as the process.
// Every request starts with the interface token tessil.example.ICounter; each code replies with one int32:
//   1 add AMOUNT (int32): the new total
//   2 get: the total
//   3 reset: the total before the reset
// With --ready-fd N it writes "ready" to descriptor N once the service is registered. SIGTERM and SIGINT stop
// it with status 0.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "tessil/quarn.h"
#include "tessil/service/service_host.h"
#include "tessil/text.h"
#include "tessil/transport/unique_fd.h"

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

// Reads "--ready-fd N"; false for anything else. `readyFd` stays -1 without the option.
bool readArguments(int argc, char* argv[], int* readyFd) {
  if (argc == 1) return true;
  if (argc != 3 || std::strcmp(argv[1], "--ready-fd") != 0) return false;
  const std::string_view number(argv[2]);
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), *readyFd);
  return error == std::errc() && end == number.data() + number.size() && *readyFd > 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  int readyFd = -1;
  if (!readArguments(argc, argv, &readyFd)) {
    tessil::terr << "usage: tessil-counter [--ready-fd N]" << tessil::endLine;
    return 2;
  }
  std::unique_ptr<tessil::ServiceHost> host;
  tessil::Status status = tessil::ServiceHost::connect(&host);
  if (status == tessil::STATUS_OK) status = host->stopOnSignals({SIGTERM, SIGINT});
  if (status == tessil::STATUS_OK) {
    status = host->addService(tessil::String16("counter"),
                              tessil::sp<tessil::LocalService>::make(kDescriptor, Counter()));
  }
  if (status != tessil::STATUS_OK) {
    tessil::terr << "tessil-counter: " << tessil::statusDescription(status) << tessil::endLine;
    return 1;
  }
  if (readyFd >= 0) {
    const tessil::UniqueFd ready(readyFd);
    if (write(ready.get(), "ready\n", 6) != 6) return 1;
  }
  status = host->run();
  if (status != tessil::STATUS_OK) {
    tessil::terr << "tessil-counter: " << tessil::statusDescription(status) << tessil::endLine;
    return 1;
  }
  return 0;
}
