// Feeds arbitrary bytes to a channel's frame decoder in reads whose sizes, and which descriptors come with
// each, the input chooses; shared by the fuzz targets of the daemon's and the client's decoder.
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
/// one; bit 6 attaches one descriptor, bit 7 kMaxFrameDescriptors of them, and both together mark the read's
/// descriptors lost, with one that came all the same. Checks that every frame stays within the limits and
/// that nothing that came in is left open.
inline void decodeReads(const uint8_t* data, size_t size, Channel::DescriptorPolicy policy) {
  const auto lowestFree = [] {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    return probe;
  };
  const int firstFree = lowestFree();
  {
    Channel channel(UniqueFd(), policy);
    size_t at = 0;
    while (at < size) {
      const uint8_t control = data[at++];
      const size_t count = std::min<size_t>((control & 0x3F) + 1, size - at);
      const bool lost = (control & 0xC0) == 0xC0;
      const size_t attached =
          lost ? 1 : ((control & 0x40) != 0 ? 1 : 0) + ((control & 0x80) != 0 ? kMaxFrameDescriptors : 0);
      std::vector<UniqueFd> descriptors;
      for (size_t i = 0; i < attached; ++i)
        descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      const Status status = channel.acceptBytes(data + at, count, std::move(descriptors), lost);
      at += count;
      Frame frame;
      while (channel.takeFrame(&frame)) {
        if (frame.payload.size() > kMaxParcelSize) __builtin_trap();
        if (frame.descriptors.size() > kMaxFrameDescriptors) __builtin_trap();
        if (frame.descriptorLost && !frame.descriptors.empty()) __builtin_trap();
        const bool carries = !frame.descriptors.empty() || frame.descriptorLost;
        if (carries && policy == Channel::DescriptorPolicy::kRefuse) __builtin_trap();
      }
      if (channel.pendingInputBytes() > kMaxFrameLength + 4) __builtin_trap();
      if (status != STATUS_OK) break;
    }
  }
  // Every descriptor that came in was closed with the frame or the channel that held it.
  if (lowestFree() != firstFree) __builtin_trap();
}

}  // namespace tessil::fuzz
