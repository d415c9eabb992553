/*
 * Exercises the sample services by calling sendTransaction on the LocalService objects directly,
 * with no transport in between. Helpers write the interface token and then the arguments in the
 * order the handlers read them. Replies are checked by value, and failures by an empty reply. The
 * settings tests run ordered steps against one service, so each step sees what earlier ones
 * stored, and one test drives that service from eight threads at once.
 */
#include "samples/samples.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessil::samples {
namespace {

// Copies the whole written buffer so two parcels can be compared byte for byte.
std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

TEST(EchoTest, RepliesWithExactlyTheRequestForEveryCode) {
  sp<LocalService> echo = makeEchoService();
  EXPECT_EQ(echo->descriptor(), String16("tessil.sample.IEcho"));
  // Besides a well-formed parcel, the requests include an empty one and five raw bytes with no
  // token, showing that echo parses nothing; codes 0, 1 and the largest uint32 all behave the
  // same.
  const uint8_t odd[] = {1, 2, 3, 4, 5};
  Parcel typed;
  typed.writeInterfaceToken(echo->descriptor());
  typed.writeInt32(5);
  typed.writeString16(String16("hello"));
  const Parcel requests[] = {Parcel(), Parcel(odd, sizeof odd), std::move(typed)};
  for (uint32_t code : {0u, 1u, 0xFFFFFFFFu}) {
    for (const Parcel& request : requests) {
      Parcel reply;
      EXPECT_EQ(echo->sendTransaction(code, request, &reply, 0), STATUS_OK);
      EXPECT_EQ(bytesOf(reply), bytesOf(request));
    }
  }
}

// The token defaults to the settings descriptor, and passing another lets a case send a wrong one;
// the strings follow in turn, so {"k", "v"} is a key and then a value.
Parcel settingsRequest(std::initializer_list<const char*> strings,
                       const char* token = "tessil.sample.ISettings") {
  Parcel request;
  request.writeInterfaceToken(String16(token));
  for (const char* text : strings) request.writeString16(String16(text));
  return request;
}

TEST(SettingsTest, StoresGetsRemovesAndCounts) {
  sp<LocalService> settings = makeSettingsService();
  EXPECT_EQ(settings->descriptor(), String16("tessil.sample.ISettings"));
  Parcel wrongToken = settingsRequest({}, "tessil.sample.IEcho");
  Parcel noToken;
  // The token is followed by -1 where the key string should be, the encoding of an absent string.
  Parcel nullKey = settingsRequest({});
  nullKey.writeInt32(-1);
  // One unit over kMaxSettingLength, so the key is refused.
  const std::string longText(kMaxSettingLength + 1, 'x');
  // Steps run in order against the same service: "put" and "put another" leave 2 entries,
  // "replace" keeps 2, and after the removes "count" sees 1. number is the expected int32 reply
  // and text the expected string; when neither is set, the reply must stay empty.
  const struct {
    const char* name;
    uint32_t code;
    Parcel request;
    Status expected;
    std::optional<int32_t> number;
    std::optional<String16> text;
  } steps[] = {
      {"count when empty", SETTINGS_COUNT, settingsRequest({}), STATUS_OK, 0, {}},
      {"get a missing key", SETTINGS_GET, settingsRequest({"k"}), STATUS_NAME_NOT_FOUND, {}, {}},
      {"put", SETTINGS_PUT, settingsRequest({"k", "v"}), STATUS_OK, 1, {}},
      {"put another", SETTINGS_PUT, settingsRequest({"\xc3\xa9", ""}), STATUS_OK, 2, {}},
      {"replace", SETTINGS_PUT, settingsRequest({"k", "w"}), STATUS_OK, 2, {}},
      {"get", SETTINGS_GET, settingsRequest({"k"}), STATUS_OK, {}, String16("w")},
      {"get an empty value", SETTINGS_GET, settingsRequest({"\xc3\xa9"}), STATUS_OK, {}, String16("")},
      {"remove", SETTINGS_REMOVE, settingsRequest({"k"}), STATUS_OK, 1, {}},
      {"remove again", SETTINGS_REMOVE, settingsRequest({"k"}), STATUS_OK, 0, {}},
      {"count", SETTINGS_COUNT, settingsRequest({}), STATUS_OK, 1, {}},
      {"wrong token", SETTINGS_COUNT, std::move(wrongToken), STATUS_BAD_INTERFACE, {}, {}},
      {"no token", SETTINGS_COUNT, std::move(noToken), STATUS_BAD_INTERFACE, {}, {}},
      {"unknown code", 99, settingsRequest({}), STATUS_UNKNOWN_TRANSACTION, {}, {}},
      {"put without a value", SETTINGS_PUT, settingsRequest({"k"}), STATUS_BAD_VALUE, {}, {}},
      {"get with an absent key", SETTINGS_GET, std::move(nullKey), STATUS_BAD_VALUE, {}, {}},
      {"a key too long", SETTINGS_PUT, settingsRequest({longText.c_str(), "v"}), STATUS_BAD_VALUE, {}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Parcel reply;
    EXPECT_EQ(settings->sendTransaction(step.code, step.request, &reply, 0), step.expected);
    if (step.number) {
      EXPECT_EQ(reply.readInt32(), *step.number);
    } else if (step.text) {
      EXPECT_EQ(reply.readString16(), *step.text);
    } else {
      // Every step without an expected number or text is a failure, and a failing handler must
      // leave the reply empty.
      EXPECT_EQ(reply.dataSize(), 0u);
    }
  }
}

TEST(SettingsTest, TheStoreIsBounded) {
  sp<LocalService> settings = makeSettingsService();
  // Fills the store with exactly kMaxSettings keys, "0" through "1023".
  for (size_t i = 0; i < kMaxSettings; ++i) {
    Parcel reply;
    ASSERT_EQ(
        settings->sendTransaction(SETTINGS_PUT, settingsRequest({std::to_string(i).c_str(), "v"}), &reply, 0),
        STATUS_OK);
  }
  Parcel reply;
  // A new key is refused once 1024 entries exist, yet replacing "0" still succeeds because the
  // size does not grow.
  EXPECT_EQ(settings->sendTransaction(SETTINGS_PUT, settingsRequest({"one more", "v"}), &reply, 0),
            STATUS_NO_MEMORY);
  EXPECT_EQ(settings->sendTransaction(SETTINGS_PUT, settingsRequest({"0", "replaced"}), &reply, 0),
            STATUS_OK);
}

TEST(SettingsTest, ServesManyThreadsAtOnce) {
  sp<LocalService> settings = makeSettingsService();
  // Each thread owns 100 keys named thread.index, so no two threads touch the same key, and every
  // remove must report 1 however the threads interleave.
  constexpr int kThreads = 8, kKeysEach = 100, kRounds = 20;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&settings, thread] {
      // Every round puts the thread's keys and removes them, but the last.
      for (int round = 1; round <= kRounds; ++round) {
        for (int i = 0; i < kKeysEach; ++i) {
          const std::string key = std::to_string(thread) + "." + std::to_string(i);
          Parcel put, removed;
          EXPECT_EQ(settings->sendTransaction(SETTINGS_PUT, settingsRequest({key.c_str(), "v"}), &put, 0),
                    STATUS_OK);
          // In the last round the keys are kept, leaving 100 per thread.
          if (round == kRounds) continue;
          EXPECT_EQ(settings->sendTransaction(SETTINGS_REMOVE, settingsRequest({key.c_str()}), &removed, 0),
                    STATUS_OK);
          EXPECT_EQ(removed.readInt32(), 1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Parcel count;
  EXPECT_EQ(settings->sendTransaction(SETTINGS_COUNT, settingsRequest({}), &count, 0), STATUS_OK);
  // 8 threads times 100 keys gives 800 entries; an update lost between threads would show here as
  // a different count.
  EXPECT_EQ(count.readInt32(), kThreads * kKeysEach);
}

// A null pointer stands for an absent string, written as -1; marker defaults to -1, the only value
// describeIntent accepts, and a test changes it to build a bad record.
struct IntentFields {
  const char* action = nullptr;
  const char* data = nullptr;
  const char* type = nullptr;
  int32_t launchFlags = 0;
  const char* component = nullptr;
  std::vector<const char*> categories;
  int32_t marker = -1;
};

// Writes the fields in the order describeIntent reads them, with the category count taken from the
// vector's size.
Parcel intentRequest(const IntentFields& fields) {
  Parcel request;
  request.writeInterfaceToken(String16("tessil.sample.ILauncher"));
  auto optional = [&request](const char* text) {
    if (text != nullptr) {
      request.writeString16(String16(text));
    } else {
      request.writeInt32(-1);
    }
  };
  optional(fields.action);
  optional(fields.data);
  optional(fields.type);
  request.writeInt32(fields.launchFlags);
  optional(fields.component);
  request.writeInt32(static_cast<int32_t>(fields.categories.size()));
  for (const char* category : fields.categories) request.writeString16(String16(category));
  request.writeInt32(fields.marker);
  return request;
}

TEST(LauncherTest, DescribesTheIntentRecordFieldByField) {
  sp<LocalService> launcher = makeLauncherService();
  EXPECT_EQ(launcher->descriptor(), String16("tessil.sample.ILauncher"));
  const struct {
    const char* name;
    IntentFields fields;
    const char16_t* expected;
  } cases[] = {
      {"all absent",
       {},
       u"action=null data=null type=null launchFlags=0x00000000 component=null categories=[]"},
      {"all present",
       {"A", "d", "t", 16, "X", {}, -1},
       u"action=\"A\" data=\"d\" type=\"t\" launchFlags=0x00000010 component=\"X\" categories=[]"},
      {"negative flags and categories",
       {"view", nullptr, nullptr, -1, nullptr, {"one", "two"}, -1},
       u"action=\"view\" data=null type=null launchFlags=0xffffffff component=null categories=[\"one\", "
       u"\"two\"]"},
  };
  // Flags of 16 appear as 0x00000010 and -1 as 0xffffffff; the dataAvailable check shows that the
  // reply holds exactly one string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel reply;
    EXPECT_EQ(launcher->sendTransaction(LAUNCHER_DESCRIBE, intentRequest(c.fields), &reply, 0), STATUS_OK);
    EXPECT_EQ(reply.readString16(), String16(c.expected));
    EXPECT_EQ(reply.dataAvailable(), 0u);
  }
}

TEST(LauncherTest, RefusesWhatIsNotAnIntentRecord) {
  sp<LocalService> launcher = makeLauncherService();
  IntentFields badMarker;
  badMarker.marker = 0;
  Parcel truncated = intentRequest({});
  // Drops the last four bytes, the trailing marker, so reading the marker fails.
  Parcel cut(truncated.data(), truncated.dataSize() - 4);
  Parcel tooManyCategories;
  tooManyCategories.writeInterfaceToken(String16("tessil.sample.ILauncher"));
  // These four -1 words stand for absent action, data and type and for launch flags of -1; the
  // next -1 is an absent component, and the count of 65, one over the limit, is refused before any
  // category is read.
  for (int i = 0; i < 4; ++i) tooManyCategories.writeInt32(-1);
  tooManyCategories.writeInt32(-1);
  tooManyCategories.writeInt32(kMaxCategories + 1);
  Parcel wrongToken;
  wrongToken.writeInterfaceToken(String16("tessil.sample.IEcho"));
  const struct {
    const char* name;
    uint32_t code;
    const Parcel& request;
    Status expected;
  } cases[] = {
      {"a marker other than -1", LAUNCHER_DESCRIBE, intentRequest(badMarker), STATUS_BAD_VALUE},
      {"a record cut short", LAUNCHER_DESCRIBE, cut, STATUS_BAD_VALUE},
      {"too many categories", LAUNCHER_DESCRIBE, tooManyCategories, STATUS_BAD_VALUE},
      {"the wrong token", LAUNCHER_DESCRIBE, wrongToken, STATUS_BAD_INTERFACE},
      {"an unknown code", 2, intentRequest({}), STATUS_UNKNOWN_TRANSACTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel reply;
    EXPECT_EQ(launcher->sendTransaction(c.code, c.request, &reply, 0), c.expected);
  }
}

}  // namespace
}  // namespace tessil::samples
