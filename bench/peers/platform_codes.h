// What platform_server and platform_client agree on.
#pragma once

#include <cstdint>

namespace peers {

inline constexpr char kPlatformName[] = "peers.echo";
inline constexpr char kPlatformDescriptor[] = "tessil.peers.IEcho";

enum : uint32_t { ECHO = 1, SLOW_ECHO = 2, BYTES = 3, MEMORY = 4 };

}  // namespace peers
