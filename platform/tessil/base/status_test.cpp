/*
 * Checks that statusDescription gives fixed names for known statuses and "status " plus the
 * decimal number for any other value, and that the platform statuses are negative, distinct and
 * each named.
 */
#include "tessil/base/status.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessil {
namespace {

TEST(StatusTest, Descriptions) {
  EXPECT_STREQ(statusDescription(STATUS_OK), "ok");
  EXPECT_STREQ(statusDescription(STATUS_DEAD_OBJECT), "dead object");
  EXPECT_STREQ(statusDescription(STATUS_TIMED_OUT), "timed out");
  EXPECT_STREQ(statusDescription(STATUS_UNKNOWN_TRANSACTION), "unknown transaction");
  // A value with no name falls back to the numbered text; INT32_MIN checks that the fallback
  // prints the most negative value whole.
  EXPECT_STREQ(statusDescription(5), "status 5");
  EXPECT_STREQ(statusDescription(INT32_MIN), "status -2147483648");
}

TEST(StatusTest, EveryPlatformStatusIsDistinctAndNamed) {
  const Status all[] = {STATUS_PERMISSION_DENIED,
                        STATUS_NAME_NOT_FOUND,
                        STATUS_NO_MEMORY,
                        STATUS_ALREADY_EXISTS,
                        STATUS_BAD_VALUE,
                        STATUS_TOO_MANY_CONNECTIONS,
                        STATUS_BUSY,
                        STATUS_NOT_ENOUGH_DATA,
                        STATUS_DEAD_OBJECT,
                        STATUS_WOULD_BLOCK,
                        STATUS_BAD_MESSAGE,
                        STATUS_UNKNOWN_TRANSACTION,
                        STATUS_BAD_INTERFACE,
                        STATUS_MESSAGE_TOO_LARGE,
                        STATUS_INVALID_OPERATION,
                        STATUS_TOO_MANY_REQUESTS,
                        STATUS_TIMED_OUT,
                        STATUS_NO_SERVICE_MANAGER,
                        STATUS_UNTRUSTED_PEER,
                        STATUS_UNSAFE_FOLDER,
                        STATUS_SERVICE_ERROR};
  // Both sets drop duplicates, so their sizes reach the array length only if no two statuses share
  // a value and no two share a description.
  std::set<Status> values;
  std::set<std::string> descriptions;
  for (Status status : all) {
    EXPECT_LT(status, 0);
    values.insert(status);
    descriptions.insert(statusDescription(status));
    // rfind from position 0 is a prefix test: no listed status may end up with the generic
    // numbered text.
    EXPECT_NE(std::string(statusDescription(status)).rfind("status ", 0), 0u) << status;
  }
  EXPECT_EQ(values.size(), std::size(all));
  EXPECT_EQ(descriptions.size(), std::size(all));
}

}  // namespace
}  // namespace tessil
