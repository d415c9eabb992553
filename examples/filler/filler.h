// What the filler service and its client agree on.
#pragma once

#include <cstdint>

#include "tessil/quarn.h"

namespace filler {

/// The service's interface. Code FILL: the request holds the interface token, a progress object and the
/// size (int32, 1 to kMaxSize bytes); the service fills a shared-memory region of that size, tells the
/// progress object each quarter of the way (code PROGRESS, an int32 percentage), and replies with the
/// region's descriptor.
inline const tessil::String16 kDescriptor("tessil.example.IFiller");
/// The progress object's interface.
inline const tessil::String16 kProgressDescriptor("tessil.example.IProgress");

enum : uint32_t { FILL = 1, PROGRESS = 1 };

constexpr int32_t kMaxSize = 64 * 1024 * 1024;

/// The byte the service writes at `offset`.
inline uint8_t byteAt(uint64_t offset) { return static_cast<uint8_t>('a' + offset % 26); }

}  // namespace filler
