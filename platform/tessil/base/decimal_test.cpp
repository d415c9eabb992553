/*
 * Tests the decimal parser against a table of texts and maximums, and the environment reader
 * against values that are set or unset in turn, with each case traced by its text.
 */
#include "tessil/base/decimal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

namespace tessil {
namespace {

TEST(DecimalTest, TakesOnlyPlainNumbersUpToTheMaximum) {
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* text;
    uint64_t max;
    bool read;
    uint64_t value;
  } cases[] = {
      {"0", 9, true, 0},
      {"007", 9, true, 7},
      {"10", 9, false, 0},
      {"1000000", 1'000'000, true, 1'000'000},
      {"1000001", 1'000'000, false, 0},
      {"18446744073709551615", kLargest, true, kLargest},
      {"18446744073709551616", kLargest, false, 0},
      {"99999999999999999999999", kLargest, false, 0},
      {"", 9, false, 0},
      {nullptr, 9, false, 0},
      {"+1", 9, false, 0},
      {"-1", 9, false, 0},
      {" 1", 9, false, 0},
      {"1 ", 9, false, 0},
      {"1x", 9, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
    // 12345 marks an untouched output: a refused text must leave it as it is, which the next check
    // confirms.
    uint64_t value = 12345;
    EXPECT_EQ(parseDecimal(c.text, c.max, &value), c.read);
    EXPECT_EQ(value, c.read ? c.value : 12345u);
  }
}

TEST(DecimalTest, MillisecondsFromTheEnvironment) {
  const struct {
    const char* value;
    long long expected;
  } cases[] = {{nullptr, 77},
               {"", 77},
               {"250", 250},
               {"0", 77},
               {"-5", 77},
               {"12x", 77},
               {"86400000", 86400000},
               {"86400001", 77},
               {"99999999999999999999", 77}};
  constexpr char kVariable[] = "TESSIL_TEST_MILLISECONDS";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value != nullptr) {
      // The last argument 1 overwrites any value left by the previous case.
      setenv(kVariable, c.value, 1);
    } else {
      unsetenv(kVariable);
    }
    // The fallback 77 differs from every accepted case, so a refused value cannot pass for a
    // parsed one.
    EXPECT_EQ(millisecondsFromEnvironment(kVariable, 77), c.expected);
  }
  // Unset at the end so that later tests in the same process do not see the last value.
  unsetenv(kVariable);
}

}  // namespace
}  // namespace tessil
