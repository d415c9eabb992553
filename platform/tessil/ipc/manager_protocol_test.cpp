/*
 * Checks the manager protocol's encoders and decoders in three ways. Each writer's bytes are
 * compared with the header's layout, each reader is shown to accept or refuse hand-made parcels,
 * and the list page reader's checks are exercised. Malformed parcels come from cutting bytes off
 * well-formed ones (cut) or from writing raw int32 words (words). Case tables run in loops under
 * SCOPED_TRACE so a failure names its case, and a few direct reads afterwards check the decoded
 * fields, not just the statuses.
 */
#include "tessil/ipc/manager_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tessil {
namespace {

// Copies the written bytes so EXPECT_EQ can compare them with a vector of expected bytes.
std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// The parcel less its last `count` bytes.
Parcel cut(const Parcel& parcel, size_t count) { return Parcel(parcel.data(), parcel.dataSize() - count); }

// A new parcel holding every byte, for case tables that store parcels by value.
Parcel copyOf(const Parcel& parcel) { return cut(parcel, 0); }

// Each value becomes one 4-byte little-endian word, so a string's count can be forged without its
// units.
Parcel words(std::initializer_list<int32_t> values) {
  Parcel parcel;
  for (int32_t value : values) parcel.writeInt32(value);
  return parcel;
}

// One unit past kMaxServiceNameLength, so every reader that applies isValidServiceName refuses it;
// kLongest below is the largest name accepted.
const String16 kTooLong(std::u16string(kMaxServiceNameLength + 1, u'n'));
const String16 kLongest(std::u16string(kMaxServiceNameLength, u'n'));

TEST(ManagerProtocolTest, MessagesKeepTheDocumentedLayout) {
  Parcel registered, found, first, next, reply, ping, served, reach, reachNew, wait;
  // A string is its int32 unit count, its UTF-16 units, a 0 unit, then padding to 4 bytes. So "ab"
  // is 2,0,0,0, then a,0,b,0, then 0,0 and two padding bytes, 12 bytes in all, followed by the
  // handle 0x01020304 as 4,3,2,1.
  ASSERT_EQ(writeRegisterRequest({String16("ab"), 0x01020304}, &registered), STATUS_OK);
  ASSERT_EQ(writeFindReply({0x1122334455667788, 7}, &found), STATUS_OK);
  ASSERT_EQ(writeListRequest({}, &first), STATUS_OK);
  ASSERT_EQ(writeListRequest({String16("a")}, &next), STATUS_OK);
  const String16 name("a");
  ASSERT_EQ(writeListReply({&name}, true, &reply), STATUS_OK);
  ASSERT_EQ(writePingRequest(&ping), STATUS_OK);
  // The top bit set shows that the high word comes last and whole: bytes 1,4,0,0, then 0,0,0,0x80.
  ASSERT_EQ(writeServeReply({0x8000000000000401}, &served), STATUS_OK);
  // Flags of 0 add nothing, so this request is the 8 process bytes alone; reachNew adds the word
  // 1.
  ASSERT_EQ(writeReachRequest({0x1122334455667788, 0}, &reach), STATUS_OK);
  ASSERT_EQ(writeReachRequest({1, kFindWantsNewConnection}, &reachNew), STATUS_OK);
  ASSERT_EQ(writeWaitRequest({String16("ab")}, &wait), STATUS_OK);
  const struct {
    const char* name;
    const Parcel& parcel;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"register: the name, then the handle",
       registered,
       {2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0, 0, 4, 3, 2, 1}},
      {"find reply: the process low word first, then the handle",
       found,
       {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 7, 0, 0, 0}},
      {"the first page", first, {0, 0, 0, 0}},
      {"the page after a name", next, {1, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0}},
      {"a page", reply, {1, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 1, 0, 0, 0}},
      {"ping", ping, {}},
      {"serve reply: the process low word first", served, {1, 4, 0, 0, 0, 0, 0, 0x80}},
      {"reach without flags", reach, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"reach asking for a new connection", reachNew, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"wait: the name", wait, {2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytesOf(c.parcel), c.expected);
  }
}

TEST(ManagerProtocolTest, AConnectPayloadReadsBackAndOnlyTwelveBytesRead) {
  // Its bytes are checked against the protocol document's connect example.
  std::vector<uint8_t> payload;
  // A pid of -2 and a gid with its top bit set show that signed and unsigned words both survive
  // the trip through little-endian bytes.
  writeConnectPayload({-2, 0x01020304, 0xfffffffe}, &payload);
  CallerIdentity caller;
  ASSERT_EQ(readConnectPayload(payload.data(), payload.size(), &caller), STATUS_OK);
  EXPECT_TRUE(caller.pid == -2 && caller.uid == 0x01020304u && caller.gid == 0xfffffffeu);
  // A thirteenth byte lets size 13 point at real memory, so that case is refused by the size check
  // alone; sizes 0 and 11 are too short.
  payload.push_back(0);
  for (const size_t size : {0, 11, 13})
    EXPECT_EQ(readConnectPayload(payload.data(), size, &caller), STATUS_BAD_MESSAGE);
}

TEST(ManagerProtocolTest, RequestsReadBackAndBadOnesAreRefused) {
  Parcel name, longest, withFlags, withoutFlags, shortFlags, after, reach, reachNew, waitLongest;
  EXPECT_EQ(writeRegisterRequest({String16("x"), 9}, &name), STATUS_OK);
  EXPECT_EQ(writeRegisterRequest({kLongest, 9}, &longest), STATUS_OK);
  EXPECT_EQ(writeFindRequest({String16("x"), kFindWantsNewConnection}, &withFlags), STATUS_OK);
  EXPECT_EQ(writeFindRequest({String16("x"), 0}, &withoutFlags), STATUS_OK);
  // Dropping 2 of the 4 flag bytes leaves bytes after the name that do not make a whole int32.
  shortFlags = cut(withFlags, 2);
  EXPECT_EQ(writeListRequest({String16("x")}, &after), STATUS_OK);
  EXPECT_EQ(writeReachRequest({0x1122334455667788, 0}, &reach), STATUS_OK);
  EXPECT_EQ(writeReachRequest({0x1122334455667788, kFindWantsNewConnection}, &reachNew), STATUS_OK);
  EXPECT_EQ(writeWaitRequest({kLongest}, &waitLongest), STATUS_OK);
  Parcel tooLong, empty, waitTooLong, waitEmpty;
  // The writers accept these names without complaint; only the readers refuse them.
  EXPECT_EQ(writeRegisterRequest({kTooLong, 9}, &tooLong), STATUS_OK);
  EXPECT_EQ(writeRegisterRequest({String16(), 9}, &empty), STATUS_OK);
  EXPECT_EQ(writeWaitRequest({kTooLong}, &waitTooLong), STATUS_OK);
  EXPECT_EQ(writeWaitRequest({String16()}, &waitEmpty), STATUS_OK);
  const auto registerRead = [](const Parcel& parcel) {
    RegisterRequest request;
    return readRegisterRequest(parcel, &request);
  };
  const auto findRead = [](const Parcel& parcel) {
    FindRequest request;
    return readFindRequest(parcel, &request);
  };
  const auto listRead = [](const Parcel& parcel) {
    ListRequest request;
    return readListRequest(parcel, &request);
  };
  const auto reachRead = [](const Parcel& parcel) {
    ReachRequest request;
    return readReachRequest(parcel, &request);
  };
  const auto waitRead = [](const Parcel& parcel) {
    WaitRequest request;
    return readWaitRequest(parcel, &request);
  };
  // Each row reads its own parcel. words({-1, 9}) and words({-7, 9}) give a name count with no
  // units behind it, and words({1, 0x7FFFFFFF}) gives a continuation whose name claims far more
  // units than follow.
  const struct {
    const char* name;
    std::function<Status(const Parcel&)> read;
    Parcel parcel;
    Status expected;
  } cases[] = {
      {"register", registerRead, copyOf(name), STATUS_OK},
      {"register the longest name", registerRead, copyOf(longest), STATUS_OK},
      {"register without a handle", registerRead, cut(name, 4), STATUS_BAD_VALUE},
      {"register an empty name", registerRead, copyOf(empty), STATUS_BAD_VALUE},
      {"register a name one unit too long", registerRead, copyOf(tooLong), STATUS_BAD_VALUE},
      {"register an absent name", registerRead, words({-1, 9}), STATUS_BAD_VALUE},
      {"register a negative count", registerRead, words({-7, 9}), STATUS_BAD_VALUE},
      {"find with flags", findRead, copyOf(withFlags), STATUS_OK},
      {"find without flags", findRead, copyOf(withoutFlags), STATUS_OK},
      {"find with flags of two bytes", findRead, copyOf(shortFlags), STATUS_BAD_VALUE},
      {"find without a name", findRead, Parcel(), STATUS_BAD_VALUE},
      {"list after a name", listRead, copyOf(after), STATUS_OK},
      {"list without its first word", listRead, Parcel(), STATUS_BAD_VALUE},
      {"list with a first word of 2", listRead, words({2}), STATUS_BAD_VALUE},
      {"list after a name that is missing", listRead, words({1}), STATUS_BAD_VALUE},
      {"list after a name that overruns", listRead, words({1, 0x7FFFFFFF}), STATUS_BAD_VALUE},
      {"reach with flags", reachRead, copyOf(reachNew), STATUS_OK},
      {"reach with half a process", reachRead, cut(reach, 4), STATUS_BAD_VALUE},
      {"reach with flags of two bytes", reachRead, cut(reachNew, 2), STATUS_BAD_VALUE},
      {"wait for the longest name", waitRead, copyOf(waitLongest), STATUS_OK},
      {"wait for a name one unit too long", waitRead, copyOf(waitTooLong), STATUS_BAD_VALUE},
      {"wait for an empty name", waitRead, copyOf(waitEmpty), STATUS_BAD_VALUE},
      {"wait without a name", waitRead, Parcel(), STATUS_BAD_VALUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.parcel), c.expected);
  }

  FindRequest find;
  ASSERT_EQ(readFindRequest(withFlags, &find), STATUS_OK);
  EXPECT_EQ(find.name, String16("x"));
  EXPECT_EQ(find.flags, kFindWantsNewConnection);
  // find still holds kFindWantsNewConnection from the read above, so a 0 here shows that
  // readFindRequest resets flags when none follow.
  ASSERT_EQ(readFindRequest(withoutFlags, &find), STATUS_OK);
  EXPECT_EQ(find.flags, 0);
  ListRequest list;
  ASSERT_EQ(readListRequest(after, &list), STATUS_OK);
  EXPECT_EQ(list.after, String16("x"));
  ReachRequest reached;
  ASSERT_EQ(readReachRequest(reachNew, &reached), STATUS_OK);
  EXPECT_EQ(reached.process, 0x1122334455667788u);
  EXPECT_EQ(reached.flags, kFindWantsNewConnection);
  FindReply reply;
  // Three words less one byte: the process reads, but only 3 bytes of the handle remain.
  EXPECT_EQ(readFindReply(cut(words({1, 2, 3}), 1), &reply), STATUS_BAD_MESSAGE);
  ServeReply served;
  EXPECT_EQ(readServeReply(words({1, 2}), &served), STATUS_OK);
  // Low word 1 and high word 2 combine into 0x200000001.
  EXPECT_EQ(served.process, 0x200000001u);
  EXPECT_EQ(readServeReply(cut(words({1, 2}), 1), &served), STATUS_BAD_MESSAGE);
}

// Builds a list reply through writeListReply, so that rows can describe pages by their names.
Parcel page(const std::vector<String16>& names, bool more) {
  std::vector<const String16*> pointers;
  for (const String16& name : names) pointers.push_back(&name);
  Parcel parcel;
  EXPECT_EQ(writeListReply(pointers, more, &parcel), STATUS_OK);
  return parcel;
}

TEST(ManagerProtocolTest, AListPageIsCheckedBeforeItIsBelieved) {
  const String16 a("a"), b("b");
  // After the count come 12 bytes, a one-unit name and a last word, so at most (12 - 4) / 8 = 1
  // name fits. With maxNames at 0x7FFFFFFF, only the byte check can refuse this page.
  Parcel hugeCount = words({0x7FFFFFFF, 1, 'a', 0});
  // The valid page without its last word, with 2 written in its place.
  Parcel moreOfTwo = cut(page({a}, false), 4);
  moreOfTwo.writeInt32(2);
  // The cap check is strict, so 2 names pass with maxNames 2 and fail with 1. An empty page after
  // b with last word 0 passes, but the same page with 1 is refused. A page after a that starts
  // with a does not follow it and is refused.
  const struct {
    const char* name;
    Parcel parcel;
    const String16* after;
    size_t maxNames;
    Status expected;
  } cases[] = {
      {"exactly as many names as allowed", page({a, b}, true), nullptr, 2, STATUS_OK},
      {"the last page, empty", page({}, false), &b, 2, STATUS_OK},
      {"the longest name", page({kLongest}, false), nullptr, 2, STATUS_OK},
      {"one name more than allowed", page({a, b}, false), nullptr, 1, STATUS_MESSAGE_TOO_LARGE},
      {"a negative count", words({-1, 0}), nullptr, 2, STATUS_BAD_MESSAGE},
      {"a count the bytes cannot hold", std::move(hugeCount), nullptr, 0x7FFFFFFF, STATUS_BAD_MESSAGE},
      {"an empty name", page({String16()}, false), nullptr, 2, STATUS_BAD_MESSAGE},
      {"a name one unit too long", page({kTooLong}, false), nullptr, 2, STATUS_BAD_MESSAGE},
      {"names out of order", page({b, a}, false), nullptr, 2, STATUS_BAD_MESSAGE},
      {"a name twice", page({a, a}, false), nullptr, 2, STATUS_BAD_MESSAGE},
      {"a page that does not follow the last one", page({a, b}, false), &a, 2, STATUS_BAD_MESSAGE},
      {"more pages after an empty one", page({}, true), &b, 2, STATUS_BAD_MESSAGE},
      {"a last word of 2", std::move(moreOfTwo), nullptr, 2, STATUS_BAD_MESSAGE},
      {"no last word", cut(page({a}, false), 4), nullptr, 2, STATUS_BAD_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector starts with a stale name, so a refused page must leave it empty, with neither
    // that name nor part of the page.
    std::vector<String16> names{String16("left over")};
    bool more = false;
    EXPECT_EQ(readListReply(c.parcel, c.after, c.maxNames, &names, &more), c.expected);
    if (c.expected != STATUS_OK) {
      EXPECT_TRUE(names.empty());
    }
  }
  // A successful read gives the names in order and reports that more pages follow.
  std::vector<String16> names;
  bool more = false;
  ASSERT_EQ(readListReply(page({a, b}, true), nullptr, 2, &names, &more), STATUS_OK);
  EXPECT_EQ(names, (std::vector<String16>{a, b}));
  EXPECT_TRUE(more);
}

}  // namespace
}  // namespace tessil
