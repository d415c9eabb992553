// What the filler service and its client agree on beside filler.tsi: the bytes of a filled region.
#pragma once

#include <cstdint>

namespace filler {

/// The byte the service writes at `offset`.
inline uint8_t byteAt(uint64_t offset) { return static_cast<uint8_t>('a' + offset % 26); }

}  // namespace filler
