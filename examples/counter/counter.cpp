// tessil-counter [--ready-fd N]: the service "counter", a total that lives as long as the process.
// Every request starts with the interface token tessil.example.ICounter; each code replies with:
//   1 add AMOUNT (int32): the new total (int32)
//   2 get: the total
//   3 reset: the total before the reset
//   4 caller: the caller's uid (uint32) and pid (int32), as the service manager saw its connection
// runHostProgram does the rest: with --ready-fd N it writes "ready" to descriptor N once the service is
// registered, and SIGTERM and SIGINT stop it with status 0.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tessil/quarn.h"
#include "tessil/service/host_program.h"

namespace {

const tessil::String16 kDescriptor("tessil.example.ICounter");

enum : uint32_t { ADD = 1, GET = 2, RESET = 3, CALLER = 4 };

// The total is the handler's own state, shared by its copies. Transactions run at once on the process's
// serving threads, so the total is an atomic: each code reads or changes it in one step.
class Counter {
 public:
  tessil::Status operator()(tessil::TransactionContext& context, uint32_t code, const tessil::Parcel& request,
                            tessil::Parcel* reply) {
    if (!request.enforceInterface(kDescriptor)) return tessil::STATUS_BAD_INTERFACE;
    switch (code) {
      case ADD: {
        int32_t amount;
        if (request.readInt32(&amount) != tessil::STATUS_OK) return tessil::STATUS_BAD_VALUE;
        // The atomic wraps; adding in unsigned arithmetic wraps too, where a signed overflow is undefined.
        const int32_t before = total_->fetch_add(amount);
        return reply->writeInt32(
            static_cast<int32_t>(static_cast<uint32_t>(before) + static_cast<uint32_t>(amount)));
      }
      case GET:
        return reply->writeInt32(total_->load());
      case RESET:
        return reply->writeInt32(total_->exchange(0));
      case CALLER: {
        const tessil::CallerIdentity& caller = context.caller();
        const tessil::Status status = reply->writeUint32(caller.uid);
        return status == tessil::STATUS_OK ? reply->writeInt32(caller.pid) : status;
      }
      default:
        return tessil::STATUS_UNKNOWN_TRANSACTION;
    }
  }

 private:
  std::shared_ptr<std::atomic<int32_t>> total_ = std::make_shared<std::atomic<int32_t>>(0);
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
