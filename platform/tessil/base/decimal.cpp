/*
 * Parses text made only of decimal digits with an upper bound, and uses that parser to read a
 * positive millisecond count of at most one day from an environment variable.
 */
#include "tessil/base/decimal.h"

#include <cstdlib>

namespace tessil {

bool parseDecimal(const char* text, uint64_t max, uint64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t read = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return false;
    const unsigned digit = static_cast<unsigned>(*at - '0');
    // Checked before the multiplication, so that no number of digits can overflow.
    if (digit > max || read > (max - digit) / 10) return false;
    read = read * 10 + digit;
  }
  *value = read;
  return true;
}

long long millisecondsFromEnvironment(const char* variable, long long fallback) {
  constexpr uint64_t kOneDay = 86'400'000;
  uint64_t value = 0;
  // A zero value is also refused, so only 1 through one day replaces the fallback.
  if (!parseDecimal(std::getenv(variable), kOneDay, &value) || value == 0) return fallback;
  return static_cast<long long>(value);
}

}  // namespace tessil
