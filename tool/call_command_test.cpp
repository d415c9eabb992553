/*
 * Runs the call command end to end through runDovel, with an in-process service directory
 * installed as the service manager. Each test checks stdout, stderr, the exit status and what each
 * registered service received. RecordingService keeps the code and request bytes of every
 * transaction. Each expected request is rebuilt as the interface token followed by the encoding a
 * case names, then compared byte for byte. The cases cover accepted words, argument errors that
 * still send, runs that send nothing, failed transactions and the key=value parsing of intent
 * records.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "tool/commands.h"
#include "tool/test_support.h"

using tessil::InProcessServiceDirectory;
using tessil::Parcel;
using tessil::sp;
using tessil::String16;

namespace {

// The descriptor given to every recording service that has one, so the token in a rebuilt request
// matches the one the tool fetched and sent.
constexpr char kDescriptor[] = "test.IService";

// The request the tool must send: the interface token followed by what `encode` writes.
std::vector<uint8_t> expectedRequest(const std::function<void(Parcel&)>& encode) {
  Parcel parcel;
  parcel.writeInterfaceToken(String16(kDescriptor));
  encode(parcel);
  return bytesOf(parcel);
}

void writeString(Parcel& parcel, const char* text) { parcel.writeString16(String16(text)); }

// The record that a run of writeIntentRecord must produce, with null standing for an absent string.
void writeRecord(Parcel& parcel, const char* action, const char* data, const char* type, int32_t flags,
                 const char* component) {
  for (const char* text : {action, data, type})
    text ? writeString(parcel, text) : (void)parcel.writeInt32(-1);
  parcel.writeInt32(flags);
  component ? writeString(parcel, component) : (void)parcel.writeInt32(-1);
  // Always a category count of 0 and then the -1 marker, matching what writeIntentRecord writes
  // whatever the words are.
  parcel.writeInt32(0);
  parcel.writeInt32(-1);
}

// The tool's printout of a 4-byte reply holding int32 7; every run that sends expects it on
// stdout, even when the transaction reports a failure.
const char kResultOfSeven[] =
    "Result: Parcel(4 bytes)\n  00000000  07 00 00 00"
    "                                       |....|\n";

class CallTest : public ::testing::Test {
 protected:
  // Registers five services. S answers normally, dead answers with STATUS_DEAD_OBJECT and refuses
  // with status 5, broken is a FailingService, and anonymous has an empty descriptor. The registry
  // then becomes the service manager, and TearDown removes it so no later test sees it.
  void SetUp() override {
    const std::pair<const char*, sp<tessil::IQuarn>> services[] = {
        {"S", service_},
        {"dead", sp<RecordingService>::make(String16(kDescriptor), tessil::STATUS_DEAD_OBJECT)},
        {"refuses", sp<RecordingService>::make(String16(kDescriptor), 5)},
        {"broken", broken_},
        {"anonymous", anonymous_},
    };
    for (const auto& [name, service] : services) {
      ASSERT_EQ(registry_->addService(String16(name), service), tessil::STATUS_OK);
    }
    tessil::installServiceManager(registry_);
  }
  void TearDown() override { tessil::installServiceManager(nullptr); }

  // The fixture keeps its own references to S, broken and anonymous so tests can read what they
  // received.
  sp<InProcessServiceDirectory> registry_ = sp<InProcessServiceDirectory>::make();
  sp<RecordingService> service_ = sp<RecordingService>::make(String16(kDescriptor));
  sp<FailingService> broken_ = sp<FailingService>::make(tessil::STATUS_DEAD_OBJECT);
  sp<RecordingService> anonymous_ = sp<RecordingService>::make(String16());
};

struct SentCase {
  const char* name;
  std::vector<std::string> arguments;
  uint32_t code;
  std::function<void(Parcel&)> encode;
};

TEST_F(CallTest, RequestBytesForAcceptedArguments) {
  // Every case sends to S and succeeds. The code goes through parseInt32, so "x" gives 0, "12abc"
  // gives 12 and "-2" gives 0xFFFFFFFE. i32 values wrap the same way, so 2147483648 becomes
  // INT32_MIN.
  const SentCase cases[] = {
      {"token only", {"7"}, 7, [](Parcel&) {}},
      {"code that is not a number", {"x"}, 0, [](Parcel&) {}},
      {"code with trailing text", {"12abc"}, 12, [](Parcel&) {}},
      {"code past 32 bits wraps", {"4294967295"}, 0xFFFFFFFFu, [](Parcel&) {}},
      {"negative code", {"-2"}, 0xFFFFFFFEu, [](Parcel&) {}},
      {"i32", {"1", "i32", "5"}, 1, [](Parcel& p) { p.writeInt32(5); }},
      {"negative i32", {"1", "i32", "-5"}, 1, [](Parcel& p) { p.writeInt32(-5); }},
      {"i32 past the top wraps", {"1", "i32", "2147483648"}, 1, [](Parcel& p) { p.writeInt32(INT32_MIN); }},
      {"i32 far out of range",
       {"1", "i32", "99999999999"},
       1,
       [](Parcel& p) { p.writeInt32(static_cast<int32_t>(99999999999LL & 0xFFFFFFFF)); }},
      {"i32 that is not a number", {"1", "i32", "abc"}, 1, [](Parcel& p) { p.writeInt32(0); }},
      {"s16", {"1", "s16", "hello"}, 1, [](Parcel& p) { writeString(p, "hello"); }},
      {"empty s16 is not null", {"1", "s16", ""}, 1, [](Parcel& p) { writeString(p, ""); }},
      {"s16 takes option-like words", {"1", "s16", "-h"}, 1, [](Parcel& p) { writeString(p, "-h"); }},
      {"null", {"1", "null"}, 1, [](Parcel& p) { p.writeStrongQuarn(nullptr); }},
      {"mixed",
       {"3", "i32", "7", "s16", "h\xc3\xa9", "null", "i32", "0"},
       3,
       [](Parcel& p) {
         p.writeInt32(7);
         writeString(p, "h\xc3\xa9");
         p.writeStrongQuarn(nullptr);
         p.writeInt32(0);
       }},
  };
  for (const SentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // S is shared by all cases, so its log is cleared to hold only this run's one transaction.
    service_->transactions.clear();
    std::vector<std::string> arguments{"call", "S"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const DovelRun run = runDovel(arguments);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kResultOfSeven);
    ASSERT_EQ(service_->transactions.size(), 1u);
    EXPECT_EQ(service_->transactions[0].code, c.code);
    EXPECT_EQ(service_->transactions[0].request, expectedRequest(c.encode));
  }
}

// The last 16 bytes hold the empty string followed by the null reference; matching them exactly
// shows that an empty s16 is a real string and not the null encoding.
TEST_F(CallTest, EmptyStringAndNullHaveTheirExactBytes) {
  runDovel({"call", "S", "1", "s16", "", "null"});
  ASSERT_EQ(service_->transactions.size(), 1u);
  const std::vector<uint8_t>& sent = service_->transactions[0].request;
  const std::vector<uint8_t> tail(sent.end() - 16, sent.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 'n', 'u', 'l', 'l', 0, 0, 0, 0}));
}

struct ArgumentErrorCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string message;
  std::function<void(Parcel&)> encode;
};

// Each case sends the words before the faulty one. The run prints the error, then the result, then
// the usage text, and exits with 10. The second run, with stderr merged into stdout, pins that
// order.
TEST_F(CallTest, ArgumentErrorsStillSendWhatCameBefore) {
  const ArgumentErrorCase cases[] = {
      {"i32 without a value", {"i32"}, "dovel: no integer supplied for 'i32'\n", [](Parcel&) {}},
      {"s16 without a value",
       {"i32", "4", "s16"},
       "dovel: no string supplied for 's16'\n",
       [](Parcel& p) { p.writeInt32(4); }},
      {"words are case-sensitive", {"I32", "5"}, "dovel: unknown option I32\n", [](Parcel&) {}},
      {"unknown word after good ones",
       {"null", "bogus", "i32", "1"},
       "dovel: unknown option bogus\n",
       [](Parcel& p) { p.writeStrongQuarn(nullptr); }},
      {"empty word", {"s16", "a", ""}, "dovel: unknown option \n", [](Parcel& p) { writeString(p, "a"); }},
  };
  for (const ArgumentErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed code 9 lets the recorded code confirm that the request went out despite the error.
    std::vector<std::string> arguments{"call", "S", "9"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());

    service_->transactions.clear();
    const DovelRun run = runDovel(arguments);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, kResultOfSeven + std::string(kUsageText));
    EXPECT_EQ(run.status, 10);
    ASSERT_EQ(service_->transactions.size(), 1u);
    EXPECT_EQ(service_->transactions[0].code, 9u);
    EXPECT_EQ(service_->transactions[0].request, expectedRequest(c.encode));

    const DovelRun merged = runDovel(arguments, /*mergeStreams=*/true);
    EXPECT_EQ(merged.out, c.message + kResultOfSeven + kUsageText);
    EXPECT_EQ(merged.status, 10);
  }
}

struct NothingSentCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string err;
  bool usage;
};

// None of these runs reaches S or anonymous with a transaction. Missing words stop before any
// lookup, T is not registered, and broken and anonymous fail the descriptor check.
TEST_F(CallTest, NothingIsSentWithoutATarget) {
  const NothingSentCase cases[] = {
      {"no service", {"call"}, "dovel: No service specified for call\n", true},
      {"no code", {"call", "S"}, "dovel: No code specified for call\n", true},
      {"unregistered", {"call", "T", "1", "i32", "5"}, "dovel: Service T does not exist\n", false},
      {"descriptor query fails", {"call", "broken", "1"}, "dovel: Service broken does not exist\n", false},
      {"empty descriptor",
       {"call", "anonymous", "1", "bogus"},
       "dovel: Service anonymous does not exist\n",
       false},
  };
  for (const NothingSentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int brokenCalls = broken_->calls;
    const DovelRun run = runDovel(c.arguments);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, c.usage ? kUsageText : "");
    EXPECT_EQ(run.status, 10);
    EXPECT_TRUE(service_->transactions.empty());
    EXPECT_TRUE(anonymous_->transactions.empty());
    // broken may be called once, for its descriptor, but never with the transaction itself.
    EXPECT_LE(broken_->calls - brokenCalls, 1) << "only the descriptor query may reach it";
  }
  // S is never asked for its descriptor, because the only case naming it lacks a code and returns
  // before the lookup.
  EXPECT_EQ(service_->descriptorQueries, 0);
}

// The third case combines an argument error with a failed transaction. Both messages appear in
// order, the usage text follows the result, and the exit status is 10.
TEST_F(CallTest, FailedTransactionIsReported) {
  const struct {
    const char* service;
    std::vector<std::string> arguments;
    std::string err;
    bool usage;
  } cases[] = {
      {"dead", {"1"}, "dovel: Transaction failed: dead object\n", false},
      {"refuses", {"1", "i32", "2"}, "dovel: Transaction failed: status 5\n", false},
      {"dead", {"1", "bogus"}, "dovel: unknown option bogus\ndovel: Transaction failed: dead object\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    std::vector<std::string> arguments{"call", c.service};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const DovelRun run = runDovel(arguments);
    EXPECT_EQ(run.out, kResultOfSeven + std::string(c.usage ? kUsageText : ""));
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 10);
  }
}

struct IntentCase {
  const char* name;
  std::vector<std::string> words;  // after "intent"
  std::function<void(Parcel&)> encode;
};

// Every run starts with code 2 and an i32 of 1, so the expected request is that int32 followed by
// the record, showing that intent appends after earlier words.
TEST_F(CallTest, IntentRecord) {
  // categories=a,b leaves nothing in the record, and a bare key clears an earlier value.
  // launchFlags with no value or an empty one gives 0. Words after intent, even i32 and intent,
  // are read as pairs with unknown keys and dropped.
  const IntentCase cases[] = {
      {"empty record", {}, [](Parcel& p) { writeRecord(p, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"mixed",
       {"action=A", "launchFlags=16", "component=X"},
       [](Parcel& p) { writeRecord(p, "A", nullptr, nullptr, 16, "X"); }},
      {"every key",
       {"data=D", "type=T", "action=A", "component=C", "categories=a,b"},
       [](Parcel& p) { writeRecord(p, "A", "D", "T", 0, "C"); }},
      {"text after the second token is ignored",
       {"action=a=b"},
       [](Parcel& p) { writeRecord(p, "a", nullptr, nullptr, 0, nullptr); }},
      {"runs of = are one delimiter",
       {"action==b"},
       [](Parcel& p) { writeRecord(p, "b", nullptr, nullptr, 0, nullptr); }},
      {"leading = is skipped",
       {"action=X", "=action"},
       [](Parcel& p) { writeRecord(p, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"a bare key clears an earlier value",
       {"action=A", "data=D", "action"},
       [](Parcel& p) { writeRecord(p, nullptr, "D", nullptr, 0, nullptr); }},
      {"later pairs replace earlier ones",
       {"type=a", "type=b"},
       [](Parcel& p) { writeRecord(p, nullptr, nullptr, "b", 0, nullptr); }},
      {"launchFlags without a value",
       {"launchFlags=7", "launchFlags"},
       [](Parcel& p) { writeRecord(p, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"launchFlags with an empty value",
       {"launchFlags=", "action=A"},
       [](Parcel& p) { writeRecord(p, "A", nullptr, nullptr, 0, nullptr); }},
      {"launchFlags is a number",
       {"launchFlags=-1"},
       [](Parcel& p) { writeRecord(p, nullptr, nullptr, nullptr, -1, nullptr); }},
      {"unknown keys are ignored",
       {"color=red"},
       [](Parcel& p) { writeRecord(p, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"words after intent are pairs",
       {"action=A", "i32", "5", "intent", "null"},
       [](Parcel& p) { writeRecord(p, "A", nullptr, nullptr, 0, nullptr); }},
      {"keys are case-sensitive",
       {"Action=A"},
       [](Parcel& p) { writeRecord(p, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"non-ASCII values",
       {"action=\xc3\xa9"},
       [](Parcel& p) { writeRecord(p, "\xc3\xa9", nullptr, nullptr, 0, nullptr); }},
  };
  for (const IntentCase& c : cases) {
    SCOPED_TRACE(c.name);
    service_->transactions.clear();
    std::vector<std::string> arguments{"call", "S", "2", "i32", "1", "intent"};
    arguments.insert(arguments.end(), c.words.begin(), c.words.end());
    const DovelRun run = runDovel(arguments);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(service_->transactions.size(), 1u);
    EXPECT_EQ(service_->transactions[0].request, expectedRequest([&](Parcel& p) {
                p.writeInt32(1);
                c.encode(p);
              }));
  }
}

// A word that is "=", "==" or empty has no key, so the record ends there with action A encoded.
// callCommand then rejects the word as an unknown option and never encodes the i32 5 after it, yet
// it still sends.
TEST_F(CallTest, LoneEqualsEndsThePairs) {
  for (const char* ending : {"=", "==", ""}) {
    SCOPED_TRACE(ending);
    service_->transactions.clear();
    const DovelRun run = runDovel({"call", "S", "2", "intent", "action=A", ending, "i32", "5"});
    EXPECT_EQ(run.err, std::string("dovel: unknown option ") + ending + "\n");
    EXPECT_EQ(run.out, kResultOfSeven + std::string(kUsageText));
    EXPECT_EQ(run.status, 10);
    ASSERT_EQ(service_->transactions.size(), 1u);
    EXPECT_EQ(service_->transactions[0].request,
              expectedRequest([](Parcel& p) { writeRecord(p, "A", nullptr, nullptr, 0, nullptr); }));
  }
}

// The three writes must give a present string, the -1 of an absent one, and an empty string whose
// bytes differ from that -1.
TEST(WriteOptionalString16Test, PresentAndAbsent) {
  Parcel parcel;
  writeOptionalString16(parcel, "ab");
  writeOptionalString16(parcel, nullptr);
  writeOptionalString16(parcel, "");
  EXPECT_EQ(bytesOf(parcel), (std::vector<uint8_t>{2,    0,    0,    0,    'a', 0, 'b', 0, 0, 0, 0, 0,
                                                   0xff, 0xff, 0xff, 0xff, 0,   0, 0,   0, 0, 0, 0, 0}));
}

// Pins the atoi-like reading: whitespace, one sign, then digits up to any other character, with
// modular wrapping past 32 bits, so 2147483648 is INT32_MIN and -4294967295 is 1.
TEST(ParseInt32Test, ReadsAsAtoiAndWrapsOutOfRange) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"  \t-17", -17},
      {"+8", 8},
      {"", 0},
      {"x1", 0},
      {"12abc", 12},
      {"- 1", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MIN},
      {"4294967296", 0},
      {"-4294967295", 1},
      {"99999999999999999999999", static_cast<int32_t>(0xF67FFFFFu)},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt32(c.text), c.value) << c.text;
}

}  // namespace
