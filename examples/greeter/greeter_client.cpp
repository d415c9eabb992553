// tessil-greeter-client: waits up to ten seconds for the service "greeter", calls each of its methods
// through the generated IGreeterProxy and prints what it got. Exit status 1 when a call failed unexpectedly.
#include <unistd.h>

#include "greeter_interface.h"
#include "tessil/quarn.h"
#include "tessil/text.h"

namespace tessil::example {

// Called back by countdown, on one of this process's serving threads.
struct Ticker : ITickerService {
  Result<void> tick(TransactionContext&, int32_t remaining) override {
    tout << "tick " << remaining << endLine;
    return {};
  }
};

int callEach(const IGreeterProxy& greeter, const String16& name) {
  for (int64_t times : {2, 5}) {
    Result<Greeting> greeting = greeter.greet(name, times);
    if (greeting) tout << greeting->text.toUtf8() << " (" << int(greeting->total) << " so far)" << endLine;
    // A failure: its status and, for a service error, the interface's own code and a text.
    const CallError& error = greeting.error();
    if (!greeting)
      tout << statusDescription(error.status) << " " << error.code << ": " << error.message << endLine;
  }
  Result<void> counted = greeter.countdown(ITickerProxy(sp<Ticker>::make()), 3);
  tout << "countdown: " << statusDescription(counted.status()) << endLine;
  Result<UniqueFd> note = greeter.note("Written to a memory file");
  char text[64];
  // The file's offset is where the service stopped writing: read from the start.
  const ssize_t length = note ? pread(note->get(), text, sizeof text, 0) : -1;
  tout << "note: " << (length >= 0 ? std::string(text, length) : statusDescription(note.status())) << endLine;
  return counted && length >= 0 ? 0 : 1;
}

}  // namespace tessil::example

int main() {
  tessil::sp<tessil::IQuarn> service;
  tessil::sp<tessil::IServiceDirectory> manager = tessil::defaultServiceManager();
  if (manager == nullptr || manager->waitForService(tessil::String16("greeter"), 10'000, &service) != 0) {
    tessil::terr << "tessil-greeter-client: no service greeter" << tessil::endLine;
    return 1;
  }
  return tessil::example::callEach(tessil::example::IGreeterProxy(service), tessil::String16("Ada"));
}
