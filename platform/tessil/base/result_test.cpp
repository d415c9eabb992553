#include "tessil/base/result.h"

#include <gtest/gtest.h>

#include <optional>

namespace tessil {
namespace {

// Where an int32_t could be the value as well as a status, a plain int32_t does not convert.
static_assert(!std::is_convertible_v<Status, Result<int64_t>> && std::is_convertible_v<Status, Result<void>>);
static_assert(!std::is_convertible_v<Status, Result<std::optional<int32_t>>>);

TEST(ResultTest, AFailureNeverClaimsSuccess) {
  const Result<int64_t> results[] = {STATUS_BAD_VALUE, STATUS_OK, CallError{STATUS_OK, 3, "x"}, int64_t{-22}};
  const Status statuses[] = {STATUS_BAD_VALUE, STATUS_INVALID_OPERATION, STATUS_INVALID_OPERATION, STATUS_OK};
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i].status(), statuses[i]) << i;
  EXPECT_TRUE(Result<void>(STATUS_OK).ok());
  EXPECT_EQ(Result<void>(CallError{STATUS_OK, 0, {}}).status(), STATUS_INVALID_OPERATION);
}

}  // namespace
}  // namespace tessil
