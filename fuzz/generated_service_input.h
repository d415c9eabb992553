// The input of generated_service_fuzzer, which write_seeds writes too:
//   byte 0   bits 0-1: how many descriptors the request carries (0 to 3); bit 2: it has an object resolver;
//            bit 3: the resolver fails; bits 4-5: the token (kToken*);
//   byte 1   the code: an index into kCodes, modulo its size;
//   the rest the request's bytes after its token.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessil/ipc/quarn.h"

namespace generated_service_input {

enum : uint8_t { kDescriptorMask = 3, kResolver = 4, kResolverFails = 8, kTokenShift = 4 };
/// The interface's own token, another interface's, or none at all (3 is the interface's too).
enum : uint8_t { kRightToken = 0, kOtherToken = 1, kNoToken = 2 };

/// The methods of everything.tsi, in order, then codes it does not have: below its range, reserved, unused,
/// past the last an interface may use, and the platform's well-known queries.
inline constexpr uint32_t kCodes[] = {1,
                                      2,
                                      3,
                                      4,
                                      5,
                                      6,
                                      7,
                                      8,
                                      tessil::LAST_INTERFACE_CODE,
                                      0,
                                      9,
                                      10,
                                      11,
                                      tessil::LAST_INTERFACE_CODE + 1,
                                      tessil::DESCRIPTION_QUERY_CODE,
                                      tessil::DESCRIPTOR_QUERY_CODE};
inline constexpr size_t kMethodCount = 9;
inline constexpr size_t kHeaderSize = 2;

}  // namespace generated_service_input
