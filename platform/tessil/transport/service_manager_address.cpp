/*
 * Works out the service manager's socket path: an explicit environment setting first, then a
 * per-user path under the runtime folder, or under /tmp keyed by the real user id.
 */
#include "tessil/transport/service_manager_address.h"

#include <unistd.h>

#include <cstdlib>

namespace tessil {

std::string serviceManagerAddress() {
  const char* configured = std::getenv(kServiceManagerAddressVariable);
  // An empty value counts as unset, so the per-user default applies.
  if (configured != nullptr && configured[0] != '\0') return configured;
  return defaultServiceManagerAddress();
}

std::string defaultServiceManagerAddress() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tessil/servicemanager";
  return "/tmp/tessil-" + std::to_string(::getuid()) + "/servicemanager";
}

}  // namespace tessil
