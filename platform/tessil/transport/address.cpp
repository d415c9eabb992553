/*
 * Works out where the service manager listens: the variable when it is set and nonempty, else a
 * path under XDG_RUNTIME_DIR when that is absolute, else a per-user folder in /tmp named by the
 * uid. Also splits the folder from a path and reads a millisecond count from the environment.
 */
#include "tessil/transport/address.h"

#include <unistd.h>

#include <cstdlib>

namespace tessil {

std::string serviceManagerAddress() {
  const char* configured = std::getenv(kServiceManagerAddressVariable);
  if (configured != nullptr && configured[0] != '\0') return configured;
  return defaultServiceManagerAddress();
}

std::string defaultServiceManagerAddress() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tessil/servicemanager";
  return "/tmp/tessil-" + std::to_string(::getuid()) + "/servicemanager";
}

// "name" gives ".", "/x" gives "/", and "a/b/c" gives "a/b".
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

long long millisecondsFromEnvironment(const char* variable, long long fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || text[0] == '\0') return fallback;
  long long value = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return fallback;
    value = value * 10 + (*at - '0');
    // Checked after each digit, so the value can never overflow; zero, any non-digit and anything
    // above a day (86,400,000) give the fallback.
    if (value > 86'400'000) return fallback;
  }
  return value >= 1 ? value : fallback;
}

}  // namespace tessil
