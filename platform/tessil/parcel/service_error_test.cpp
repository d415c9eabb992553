/*
 * Checks that a service error's text comes back whole up to 4096 bytes, and is cut before any
 * character that the limit splits. Also checks that a reply lacking its code or its text reads as
 * STATUS_BAD_MESSAGE.
 */
#include "tessil/parcel/service_error.h"

#include <gtest/gtest.h>

#include <string>

namespace tessil {
namespace {

TEST(ServiceErrorTest, TheTextIsCutAtACharacterBoundary) {
  const std::string fits(4096, 'a');
  // 4097 bytes: the cut at 4096 falls inside the two-byte character, so 4095 bytes come back.
  const std::string accented = std::string(4095, 'a') + "\xc3\xa9";  // U+00E9 across the cut
  // 4098 bytes: byte 4096 is the third of the four, so the cut backs off to 4094.
  const std::string emoji = std::string(4094, 'a') + "\xf0\x9f\x98\x80";
  const struct {
    const char* name;
    std::string written, read;
  } cases[] = {
      {"empty", "", ""},
      {"whole at the limit", fits, fits},
      {"one byte over", fits + "b", fits},
      {"a two-byte character across the cut", accented, accented.substr(0, 4095)},
      {"a four-byte character across the cut", emoji, emoji.substr(0, 4094)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel reply;
    ASSERT_EQ(writeServiceError(&reply, 7, c.written), STATUS_OK);
    CallError error;
    ASSERT_EQ(readServiceError(reply, &error), STATUS_OK);
    EXPECT_EQ(error.status, STATUS_SERVICE_ERROR);
    EXPECT_EQ(error.code, 7);
    EXPECT_EQ(error.message, c.read);
  }
}

TEST(ServiceErrorTest, AReplyThatDoesNotReadIsABadMessage) {
  Parcel replies[3];  // empty; a code alone; a code and a text of count -1
  replies[1].writeInt32(3);
  replies[2].writeInt32(3);
  replies[2].writeInt32(-1);
  for (const Parcel& reply : replies) {
    // Filled with stale values so that the checks show a failed read resets the status, the code
    // and the text.
    CallError error{STATUS_OK, 9, "stale"};
    EXPECT_EQ(readServiceError(reply, &error), STATUS_BAD_MESSAGE);
    EXPECT_EQ(error.status, STATUS_BAD_MESSAGE);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.message, "");
  }
  Parcel refused;
  EXPECT_EQ(writeServiceError(&refused, 1, "\xff"), STATUS_BAD_VALUE);
}

}  // namespace
}  // namespace tessil
