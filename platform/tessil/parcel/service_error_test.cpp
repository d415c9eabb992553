#include "tessil/parcel/service_error.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace tessil {
namespace {

TEST(ServiceErrorTest, TheTextIsCutAtACharacterBoundaryAndABadReplyIsABadMessage) {
  const std::string a(4094, 'a');  // then U+00E9, or U+1F600, across the cut
  const std::string cases[][2] = {{"", ""}, {a + "a\xc3\xa9", a + "a"}, {a + "\xf0\x9f\x98\x80", a}};
  for (const auto& [written, read] : cases) {
    Parcel reply;
    CallError error;
    ASSERT_EQ(writeServiceError(&reply, 7, written), STATUS_OK);
    ASSERT_EQ(readServiceError(reply, &error), STATUS_OK);
    EXPECT_EQ(std::tie(error.status, error.code, error.message),
              std::make_tuple(STATUS_SERVICE_ERROR, 7, read));
  }
  Parcel codeOnly;
  codeOnly.writeInt32(3);
  CallError error{STATUS_OK, 9, "stale"};
  EXPECT_EQ(readServiceError(codeOnly, &error), STATUS_BAD_MESSAGE);
  EXPECT_EQ(std::tie(error.status, error.code, error.message), std::make_tuple(STATUS_BAD_MESSAGE, 0, ""));
}

}  // namespace
}  // namespace tessil
