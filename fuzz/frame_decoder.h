// Feeds arbitrary bytes to a channel's frame decoder in reads whose sizes, and whether a descriptor comes
// with each, the input chooses; shared by the fuzz targets of the daemon's and the client's decoder.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessil/transport/channel.h"
#include "tessil/transport/frame.h"

namespace tessil::fuzz {

/// Each read is one control byte and then up to 64 bytes of stream: the low six bits give the count less
/// one, bit 6 attaches a descriptor, bit 7 a second one. Checks that every frame stays within the limits and
/// that nothing that came in is left open.
inline void decodeReads(const uint8_t* data, size_t size, bool acceptsDescriptors) {
  const auto lowestFree = [] {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    return probe;
  };
  const int firstFree = lowestFree();
  {
    Channel channel(UniqueFd(), acceptsDescriptors);
    size_t at = 0;
    while (at < size) {
      const uint8_t control = data[at++];
      const size_t count = std::min<size_t>((control & 0x3F) + 1, size - at);
      std::vector<UniqueFd> descriptors;
      for (int bit : {0x40, 0x80}) {
        if ((control & bit) != 0) descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      }
      const Status status = channel.acceptBytes(data + at, count, std::move(descriptors));
      at += count;
      Frame frame;
      while (channel.takeFrame(&frame)) {
        if (frame.payload.size() > kMaxParcelSize) __builtin_trap();
        if (frame.descriptor.valid() && !acceptsDescriptors) __builtin_trap();
      }
      if (channel.pendingInputBytes() > kMaxFrameLength + 4) __builtin_trap();
      if (status != STATUS_OK) break;
    }
  }
  // Every descriptor that came in was closed with the frame or the channel that held it.
  if (lowestFree() != firstFree) __builtin_trap();
}

}  // namespace tessil::fuzz
