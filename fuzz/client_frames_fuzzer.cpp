// The frame decoder as a client and a service's process run it on their connection to the manager, where a
// reply or a brokered connection carries a descriptor.
#include "fuzz/frame_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessil::fuzz::decodeReads(data, size, tessil::Channel::DescriptorPolicy::kConnectionsOnly);
  return 0;
}
