/*
 * Tests statusFromErrno's special cases and plain negation, and that retryOnInterrupt repeats a
 * call only while it fails with EINTR.
 */
#include "tessil/base/system_call.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessil {
namespace {

TEST(SystemCallTest, StatusFromErrno) {
  const struct {
    int error;
    Status expected;
  } cases[] = {
      {EPIPE, STATUS_DEAD_OBJECT},     {ECONNRESET, STATUS_DEAD_OBJECT},
      {ENOTCONN, STATUS_DEAD_OBJECT},  {EAGAIN, STATUS_WOULD_BLOCK},
      {ENOENT, STATUS_NAME_NOT_FOUND}, {EMFILE, STATUS_TOO_MANY_CONNECTIONS},
      {ETIMEDOUT, STATUS_TIMED_OUT},   {EACCES, -EACCES},
      {0, STATUS_BAD_VALUE},           {-EINTR, STATUS_BAD_VALUE},
  };
  // ENOENT, EMFILE and ETIMEDOUT take the default negation, so their rows pass only if those
  // statuses equal the negated numbers.
  for (const auto& c : cases) EXPECT_EQ(statusFromErrno(c.error), c.expected) << c.error;
}

TEST(SystemCallTest, RetriesOnlyWhileInterrupted) {
  // Each call fails with the next error of the list, -1 as its result; past the list it succeeds with 7.
  const struct {
    std::vector<int> errors;
    int expectedResult;
    int expectedCalls;
  } cases[] = {
      {{}, 7, 1},
      {{EINTR, EINTR}, 7, 3},
      {{EINTR, EAGAIN, EINTR}, -1, 2},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // retryOnInterrupt returns at the first -1 whose errno is not EINTR: in the third case the
    // second call ends the loop, leaving errno at EAGAIN.
    const int result = retryOnInterrupt([&] {
      const size_t index = static_cast<size_t>(calls++);
      // calls counts invocations; once every listed error is used, the call succeeds.
      if (index == c.errors.size()) return 7;
      errno = c.errors[index];
      return -1;
    });
    EXPECT_EQ(result, c.expectedResult);
    EXPECT_EQ(calls, c.expectedCalls);
    if (result == -1) {
      EXPECT_EQ(errno, EAGAIN);
    }
  }
}

}  // namespace
}  // namespace tessil
