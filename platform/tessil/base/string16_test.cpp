/*
 * Tests String16's UTF-8 decoding through the NUL-terminated constructor and fromUtf8, the stop at
 * an embedded NUL, encoding back to UTF-8, and ordering by raw 16-bit units.
 */
#include "tessil/base/string16.h"

#include <gtest/gtest.h>

#include <string>

namespace tessil {
namespace {

// When decodeOne rejects a second byte, it spans only the lead, so each following byte is decoded
// alone and gives its own U+FFFD; a truncated sequence spans its valid prefix and gives one.
TEST(String16Test, DecodesUtf8) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string units;
  } cases[] = {
      {"empty", "", u""},
      {"ascii", "Hello, 1!", u"Hello, 1!"},
      {"two bytes", "\xc3\xa9\xc2\x80\xdf\xbf", u"\u00e9\u0080\u07ff"},
      {"three bytes", "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf", u"\u0800\u20ac\uffff"},
      {"four bytes as a surrogate pair", "\xf0\x9f\x98\x80", u"\U0001F600"},
      {"highest code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {"lone continuation byte", "a\x80z", u"a\ufffdz"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", u"\ufffd\ufffd\ufffd\ufffd"},
      {"overlong two bytes", "\xc0\xaf", u"\ufffd\ufffd"},
      {"overlong three bytes", "\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
      {"overlong four bytes", "\xf0\x80\x80\xaf", u"\ufffd\ufffd\ufffd\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
      {"truncated three bytes then ascii",
       "\xe2\x82"
       "A",
       u"\ufffdA"},
      {"truncated at the end", "ok\xf0\x9f\x98", u"ok\ufffd"},
      {"two bytes cut by a lead", "\xc3\xc3\xa9", u"\ufffd\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c_str() ends at the first NUL and no case holds one, so both entry points must decode the
    // same bytes.
    EXPECT_EQ(String16(c.utf8.c_str()).view(), c.units);
    EXPECT_EQ(String16::fromUtf8(c.utf8).view(), c.units);
  }
}

TEST(String16Test, StopsAtTheNul) {
  const char text[] = "ab\0cd";
  EXPECT_EQ(String16(text).view(), u"ab");
  EXPECT_TRUE(String16(static_cast<const char*>(nullptr)).empty());
  // A sequence that the NUL cuts short must not pull the NUL or what follows it in.
  const char cut[] = "\xe2\x82\0\xac";
  // strlen stops at the NUL, so decodeOne finds the sequence truncated at the end of its input and
  // spans both bytes: one U+FFFD.
  EXPECT_EQ(String16(cut).view(), u"\ufffd");
}

TEST(String16Test, EncodesUtf8AndOrdersByUnits) {
  EXPECT_EQ(String16(u"a\u00e9\u20ac\U0001F600").toUtf8(), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // The high surrogate has no low surrogate after it, so it is encoded as U+FFFD and the x
  // follows.
  EXPECT_EQ(String16(std::u16string_view(u"\xd800x", 2)).toUtf8(), "\xef\xbf\xbdx");
  // Ordering compares unit values, not letters: 'B' is 0x42 and 'a' is 0x61.
  EXPECT_LT(String16(u"B"), String16(u"a"));
  // A 0 unit is an ordinary value, below 0x0100, and decides the order instead of ending the
  // string.
  EXPECT_LT(String16(std::u16string_view(u"A\0", 2)), String16(u"A\u0100"));
  EXPECT_LT(String16(u"ab"), String16(u"abc"));
  // For ASCII the UTF-8 constructor and the units constructor must give equal units.
  EXPECT_EQ(String16("abc"), String16(u"abc"));
}

}  // namespace
}  // namespace tessil
