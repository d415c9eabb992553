// tessil-greeter [--ready-fd N]: the service "greeter" of greeter.tsi. The generated IGreeterService reads
// each request and writes each reply: a method only does its work and returns a result, a status or a service
// error. runHostProgram connects to the service manager, registers the service, writes "ready" to descriptor
// N and serves until SIGTERM or SIGINT.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "greeter_interface.h"
#include "tessil/service/host_program.h"

namespace tessil::example {

class Greeter : public IGreeterService {
 public:
  Result<Greeting> greet(TransactionContext&, String16 name, int64_t times) override {
    if (times < 1 || times > MAX_TIMES) return serviceError(IGreeterErrors::BAD_TIMES, "1 to 3 times");
    // Calls run at once on the process's serving threads: what they share is atomic or behind a lock.
    return Greeting{.text = String16::fromUtf8("Hello, " + name.toUtf8() + std::string(times, '!')),
                    .total = total_ += times};
  }

  Result<void> countdown(TransactionContext&, ITickerProxy ticker, int32_t steps) override {
    // The caller serves its ticker while it waits for this call's reply.
    Result<void> ticked;
    for (int32_t remaining = steps; remaining > 0 && ticked; --remaining) ticked = ticker.tick(remaining);
    return ticked;
  }

  Result<UniqueFd> note(TransactionContext&, std::string text) override {
    UniqueFd file(memfd_create("greeter-note", MFD_CLOEXEC));
    // write fails on an invalid descriptor too.
    if (write(file.get(), text.data(), text.size()) != ssize_t(text.size())) return STATUS_NO_MEMORY;
    return file;
  }

 private:
  std::atomic<int64_t> total_ = 0;
};

}  // namespace tessil::example

int main(int argc, char* argv[]) {
  auto addServices = [](tessil::ServiceHost& host, auto, auto) {
    return host.addService(tessil::String16("greeter"), tessil::sp<tessil::example::Greeter>::make());
  };
  return tessil::runHostProgram(argc, argv, {.name = "tessil-greeter", .addServices = addServices});
}
