// What sdbus_server and sdbus_client agree on.
#pragma once

namespace peers {

inline constexpr char kSdBusName[] = "tessil.peers.Echo";
inline constexpr char kSdBusPath[] = "/tessil/peers/echo";
inline constexpr char kSdBusInterface[] = "tessil.peers.Echo";

}  // namespace peers
