// tessil-counter [--ready-fd N]: the service "counter" of counter.tsi, a total that lives as long as the
// process. The generated ICounterService reads each request (the interface token tessil.example.ICounter,
// then the arguments) and writes the reply; this file holds only what the methods do. runHostProgram does the
// rest: with --ready-fd N it writes "ready" to descriptor N once the service is registered, and SIGTERM and
// SIGINT stop it with status 0.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "counter_interface.h"
#include "tessil/service/host_program.h"

namespace {

// Transactions run at once on the process's serving threads, so the total is an atomic: each method reads or
// changes it in one step.
class Counter : public tessil::example::ICounterService {
 public:
  tessil::Result<int32_t> add(tessil::TransactionContext&, int32_t amount) override {
    // The atomic wraps; adding in unsigned arithmetic wraps too, where a signed overflow is undefined.
    const int32_t before = total_.fetch_add(amount);
    return static_cast<int32_t>(static_cast<uint32_t>(before) + static_cast<uint32_t>(amount));
  }

  tessil::Result<int32_t> get(tessil::TransactionContext&) override { return total_.load(); }

  tessil::Result<int32_t> reset(tessil::TransactionContext&) override { return total_.exchange(0); }

  tessil::Result<tessil::example::Caller> caller(tessil::TransactionContext& context) override {
    return tessil::example::Caller{.uid = context.caller().uid, .pid = context.caller().pid};
  }

 private:
  std::atomic<int32_t> total_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
  return tessil::runHostProgram(
      argc, argv,
      {.name = "tessil-counter",
       .addServices = [](tessil::ServiceHost& host, std::span<char* const>, std::string*) -> tessil::Status {
         return host.addService(tessil::String16("counter"), tessil::sp<Counter>::make());
       }});
}
