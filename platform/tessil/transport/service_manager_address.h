#pragma once

#include <string>

namespace tessil {

/// The environment variable that names the service manager's socket.
constexpr char kServiceManagerAddressVariable[] = "TESSIL_SERVICE_MANAGER";

/// The socket path of the service manager: $TESSIL_SERVICE_MANAGER when it is set and not empty, otherwise
/// defaultServiceManagerAddress().
std::string serviceManagerAddress();

/// The per-user default: $XDG_RUNTIME_DIR/tessil/servicemanager when XDG_RUNTIME_DIR is an absolute path,
/// otherwise /tmp/tessil-UID/servicemanager.
std::string defaultServiceManagerAddress();

}  // namespace tessil
