// The frame decoder as the service manager daemon runs it: no descriptor belongs on its connections.
#include "fuzz/frame_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessil::fuzz::decodeReads(data, size, tessil::Channel::DescriptorPolicy::kRefuse);
  return 0;
}
