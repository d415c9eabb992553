// Runs the whole dovel driver on an argument vector made from the input (words separated by NUL bytes),
// against an in-process registry of services that record what they are sent.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessil/quarn.h"
#include "tessil/text.h"

int dovelMain(int argc, char* argv[]);

namespace {

tessil::sp<tessil::IServiceDirectory> makeRegistry() {
  auto registry = tessil::sp<tessil::InProcessServiceDirectory>::make();
  auto echo = [](uint32_t, const tessil::Parcel& request, tessil::Parcel* reply) {
    return reply->writePadded(request.data(), request.dataSize());
  };
  const std::pair<tessil::String16, tessil::String16> services[] = {
      {tessil::String16("S"), tessil::String16("a.IS")},
      {tessil::String16(u"\u00e9"), tessil::String16(u"b.\u0100")},
      {tessil::String16("anonymous"), tessil::String16()},
  };
  for (const auto& [name, descriptor] : services) {
    if (registry->addService(name, tessil::sp<tessil::LocalService>::make(descriptor, echo)) !=
        tessil::STATUS_OK) {
      __builtin_trap();
    }
  }
  return registry;
}

}  // namespace

// Run with -close_fd_mask=3: what the tool prints is of no interest, and the sanitizers still report.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessil::installServiceManager(makeRegistry());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"dovel"};
  std::string current;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(current);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  optind = 0;
  const int status = dovelMain(static_cast<int>(words.size()), argv.data());
  tessil::flushStandardStreams();
  if (status != 0 && status != 10) __builtin_trap();
  return 0;
}
