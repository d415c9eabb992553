#pragma once

#include <cstdint>

namespace tessil {

/// Reads `text` as a plain decimal number: one or more digits and nothing else (no sign, no blanks), with a
/// value of at most `max`. False, with `value` untouched, for anything else, a null `text` included.
[[nodiscard]] bool parseDecimal(const char* text, uint64_t max, uint64_t* value);

/// Reads a whole number of milliseconds from the environment variable; `fallback` when it is unset, empty,
/// not a plain decimal number (parseDecimal), or outside 1 .. 86,400,000 (one day).
long long millisecondsFromEnvironment(const char* variable, long long fallback);

}  // namespace tessil
