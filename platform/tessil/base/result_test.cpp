/*
 * Checks at compile time which Result types accept a Status variable. At run time it checks that
 * no failure reports STATUS_OK, even STATUS_OK given as a failure, while Result<void> treats
 * STATUS_OK as success.
 */
#include "tessil/base/result.h"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

namespace tessil {
namespace {

// Where an int32_t could be the value as well as a status, only a STATUS_ constant or a CallError fails.
static_assert(!std::is_convertible_v<Status, Result<int64_t>>);
static_assert(!std::is_convertible_v<Status, Result<std::optional<int32_t>>>);
// std::string cannot take an int32_t, so a Status variable there can only mean a failure.
static_assert(std::is_convertible_v<Status, Result<std::string>>);

TEST(ResultTest, AFailureNeverClaimsSuccess) {
  const struct {
    const char* name;
    Result<int64_t> result;
    Status status;
  } cases[] = {
      {"value", int64_t{-22}, STATUS_OK},
      {"constant", STATUS_BAD_VALUE, STATUS_BAD_VALUE},
      {"ok as a failure", STATUS_OK, STATUS_INVALID_OPERATION},
      {"ok in an error", CallError{STATUS_OK, 3, "x"}, STATUS_INVALID_OPERATION},
      {"service error", serviceError(3, "x"), STATUS_SERVICE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.status(), c.status);
    EXPECT_EQ(c.result.ok(), c.status == STATUS_OK);
    if (c.result.ok()) {
      // Only the "value" case is ok. Its -22 is the number the header's comment gives for
      // STATUS_BAD_VALUE, so a typed int64_t stays a value.
      EXPECT_EQ(*c.result, -22);
    }
  }
  EXPECT_EQ(Result<int64_t>(serviceError(3, "x")).error().code, 3);
  EXPECT_EQ(Result<std::string>(STATUS_BUSY).status(), STATUS_BUSY);
}

TEST(ResultTest, VoidTakesTheStatusOfWhatItDid) {
  EXPECT_TRUE(Result<void>().ok());
  EXPECT_TRUE(Result<void>(STATUS_OK).ok());
  EXPECT_EQ(Result<void>(STATUS_DEAD_OBJECT).status(), STATUS_DEAD_OBJECT);
  EXPECT_EQ(Result<void>(CallError{STATUS_OK, 0, {}}).status(), STATUS_INVALID_OPERATION);
}

}  // namespace
}  // namespace tessil
