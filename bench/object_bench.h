// What object_host and object_round_trip agree on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessil/transport/frame.h"

namespace object_bench {

/// Replies with the request's bytes.
inline constexpr char kEcho[] = "bench.echo";
/// Reads an object from the request, calls it once with an empty request (code 1) and replies when it has
/// answered.
inline constexpr char kCaller[] = "bench.caller";
/// Holds a region of kRegionSize bytes, filled with byteAt once: code REGION_DESCRIPTOR replies with its
/// descriptor, code REGION_BYTES with its first kParcelBytes bytes as a byte array.
inline constexpr char kRegion[] = "bench.region";

/// Reads a count of milliseconds, sleeps that long and replies with the count: a handler that takes its
/// time without using the processor.
inline constexpr char kSleeper[] = "bench.sleeper";

enum : uint32_t { CALL_BACK = 1, REGION_DESCRIPTOR = 1, REGION_BYTES = 2 };

constexpr size_t kRegionSize = 1024 * 1024;
/// The largest byte array a reply carries: a parcel holds at most 1 MiB, the array's count included.
constexpr size_t kParcelBytes = tessil::kMaxParcelSize - 4;

/// The byte at `offset`: a period of 251 keeps pages from looking alike.
inline uint8_t byteAt(size_t offset) { return static_cast<uint8_t>(offset % 251); }

}  // namespace object_bench
