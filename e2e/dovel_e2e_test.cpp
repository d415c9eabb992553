// dovel against the sample services in their own process, and a generated service of the test host, through a
// real service manager.
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "labeller_interface.h"
#include "tessil/ipc/quarn.h"
#include "tessil/parcel/service_error.h"
#include "tool/test_support.h"

namespace tessil::e2e {
namespace {

// Fixture that starts the sample services for each test. They are started only after
// EndToEndTest::SetUp has run, and the last test below kills manager_ and starts a new one, so the
// base fixture is what brings up the manager.
class DovelTest : public EndToEndTest {
 protected:
  // startReady returns null when the samples fail to come up, so ASSERT_NE ends the test there and
  // TearDown skips the stop.
  void SetUp() override {
    EndToEndTest::SetUp();
    samples_ = startReady("tessil-samples");
    ASSERT_NE(samples_, nullptr);
  }
  // The samples are stopped before the base TearDown runs. A nonzero exit status fails the test
  // and prints what the samples wrote to stderr.
  void TearDown() override {
    if (samples_ != nullptr) {
      int status;
      EXPECT_EQ(samples_->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
      EXPECT_EQ(status, 0) << samples_->errorOutput();
    }
    EndToEndTest::TearDown();
  }
  std::unique_ptr<ChildProcess> samples_;
};

// One row of a table-driven case. name is used only for SCOPED_TRACE, arguments are the words
// handed to dovel, and the rest is the exact stdout, stderr and exit status expected.
struct Expected {
  const char* name;
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
  int status;
};

// All three are checked separately, so a failure shows which stream or the status diverged.
void expectRun(const Finished& run, const Expected& expected) {
  EXPECT_EQ(run.out, expected.out);
  EXPECT_EQ(run.err, expected.err);
  EXPECT_EQ(run.status, expected.status);
}

TEST_F(DovelTest, ListAndCheckAgainstTheSamples) {
  const Expected cases[] = {
      {"list", {"list"}, kSamplesListed, "", 0},
      {"list ignores what follows", {"list", "-h", "x"}, kSamplesListed, "", 0},
      {"check a sample", {"check", "settings"}, "Service settings: found\n", "", 0},
      {"check an unknown name", {"check", "Echo"}, "Service Echo: not found\n", "", 0},
      {"check without a name", {"check"}, kUsageText, "dovel: No service specified for check\n", 10},
      {"usage", {"-h"}, kUsageText, "", 0},
  };
  // Each row runs as its own dovel process against the same samples.
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(dovel(c.arguments), c);
  }
}

// The request that dovel builds for `call SERVICE CODE ARGUMENTS`, which echo sends back unchanged.
Parcel echoRequest() {
  // Holds only the interface token. Callers append the argument values in the order dovel writes
  // them.
  Parcel parcel;
  parcel.writeInterfaceToken(String16("tessil.sample.IEcho"));
  return parcel;
}

TEST_F(DovelTest, CallEchoShowsTheRequestByteForByte) {
  const Expected literal = {"the first call of the README",
                            {"call", "echo", "1", "i32", "5", "s16", "hello"},
                            kEchoHelloResult,
                            "",
                            0};
  expectRun(dovel(literal.arguments), literal);

  // The i32 word "2147483648" (2^31) does not fit an int32 and is expected on the wire as
  // -2147483648 (-2^31). The word "null" becomes a null strong quarn, and an empty s16 is still
  // written as a string.
  Parcel words = echoRequest();
  words.writeInt32(-5);
  words.writeString16(String16(""));
  words.writeNullStrongQuarn();
  words.writeString16(String16("\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"));
  words.writeInt32(-2147483648);
  // The leading i32 7 comes first, then the intent record. Given strings are written as String16
  // (action A, component X), absent ones as -1, and launchFlags as the integer 16.
  Parcel intent = echoRequest();
  intent.writeInt32(7);
  intent.writeString16(String16("A"));
  intent.writeInt32(-1);
  intent.writeInt32(-1);
  intent.writeInt32(16);
  intent.writeString16(String16("X"));
  intent.writeInt32(0);
  intent.writeInt32(-1);
  // A bare "intent" word writes the record with every slot at its unset value: -1 for absent
  // strings, 0 for the flags and the sixth slot.
  Parcel emptyIntent = echoRequest();
  for (int32_t value : {-1, -1, -1, 0, -1, 0, -1}) emptyIntent.writeInt32(value);
  // Holds only the words parsed before the bad one. The expected stdout is the echoed reply to
  // this request followed by the usage text, with exit status 10.
  Parcel beforeTheFault = echoRequest();
  beforeTheFault.writeInt32(1);

  const Expected cases[] = {
      {"only the token", {"call", "echo", "7"}, resultText(echoRequest()), "", 0},
      {"every argument word",
       {"call", "echo", "1", "i32", "-5", "s16", "", "null", "s16", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
        "i32", "2147483648"},
       resultText(words),
       "",
       0},
      {"an intent record",
       {"call", "echo", "2", "i32", "7", "intent", "action=A", "launchFlags=16", "component=X", "i32", "5"},
       resultText(intent),
       "",
       0},
      {"an empty intent record", {"call", "echo", "2", "intent"}, resultText(emptyIntent), "", 0},
      {"an i32 without its value",
       {"call", "echo", "1", "i32", "1", "i32"},
       resultText(beforeTheFault) + kUsageText,
       "dovel: no integer supplied for 'i32'\n",
       10},
      {"an unknown word",
       {"call", "echo", "1", "i32", "1", "I32", "5"},
       resultText(beforeTheFault) + kUsageText,
       "dovel: unknown option I32\n",
       10},
      {"an unknown service", {"call", "nope", "1"}, "", "dovel: Service nope does not exist\n", 10},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(dovel(c.arguments), c);
  }
}

TEST_F(DovelTest, CallTheLauncherAndTheSettings) {
  // The launcher answers with one string. launchFlags=16 shows as 0x00000010, and data, not given,
  // shows as null.
  Parcel description;
  description.writeString16(
      String16("action=\"A\" data=null type=\"t/x\" launchFlags=0x00000010 component=\"X\" categories=[]"));
  // put replies with the count 1, and get replies with the stored value "v".
  Parcel count;
  count.writeInt32(1);
  Parcel value;
  value.writeString16(String16("v"));
  // The order matters. Each row is a separate dovel process, so "get" finds "k" only because the
  // earlier "put" row left it in the samples process. A missing key or an unknown code prints an
  // empty result and exits 10.
  const Expected cases[] = {
      {"the launcher describes the intent",
       {"call", "launcher", "1", "intent", "action=A", "type=t/x", "launchFlags=16", "component=X",
        "categories=c"},
       resultText(description),
       "",
       0},
      {"put", {"call", "settings", "2", "s16", "k", "s16", "v"}, resultText(count), "", 0},
      {"get what an earlier process put", {"call", "settings", "1", "s16", "k"}, resultText(value), "", 0},
      {"get a missing key",
       {"call", "settings", "1", "s16", "none"},
       resultText(Parcel()),
       "dovel: Transaction failed: name not found\n",
       10},
      {"an unknown code",
       {"call", "settings", "77"},
       resultText(Parcel()),
       "dovel: Transaction failed: unknown transaction\n",
       10},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(dovel(c.arguments), c);
  }
}

// What dovel prints for a reply that holds one UTF-16 string.
std::string labelResult(const char* utf8) {
  // The expected stdout for a one-string reply, with the UTF-8 text converted to UTF-16.
  Parcel reply;
  reply.writeString16(String16::fromUtf8(utf8));
  return resultText(reply);
}

// `dovel call labeller 1 i32 N s16 S` writes what the code generated from e2e/interfaces/labeller.tsi reads.
TEST_F(DovelTest, CallsAGeneratedServiceWithAnInt32AndAString16) {
  // The generated labeller service runs in its own host process and is reached as "labeller" by
  // every case below.
  std::unique_ptr<ChildProcess> host = startReady("tessil-test-host", {"labeller=labeller"});
  ASSERT_NE(host, nullptr);
  // A negative number is refused with service error 1. dovel prints the error's bytes as the
  // result and still reports "service error" and exit 10.
  Parcel refusal;
  ASSERT_EQ(writeServiceError(&refusal, 1, "no label below 0"), STATUS_OK);
  // The reply to DESCRIPTION_QUERY_CODE carries the interface description as a UTF-8 string.
  Parcel description;
  ASSERT_EQ(description.writeUtf8String(test::labeller::ILabellerService::interfaceDescription()), STATUS_OK);
  const std::string empty = resultText(Parcel());
  const std::string badValue = "dovel: Transaction failed: bad value\n";
  const Expected cases[] = {
      {"a label", {"call", "labeller", "1", "i32", "7", "s16", "box"}, labelResult("box 7"), "", 0},
      {"beyond ASCII",
       {"call", "labeller", "1", "i32", "-0", "s16", "größe ✓"},
       labelResult("größe ✓ 0"),
       "",
       0},
      {"the service error",
       {"call", "labeller", "1", "i32", "-1", "s16", "box"},
       resultText(refusal),
       "dovel: Transaction failed: service error\n",
       10},
      {"the string missing", {"call", "labeller", "1", "i32", "7"}, empty, badValue, 10},
      {"the values swapped", {"call", "labeller", "1", "s16", "box", "i32", "7"}, empty, badValue, 10},
      {"a code the interface lacks",
       {"call", "labeller", "2", "i32", "7", "s16", "box"},
       empty,
       "dovel: Transaction failed: unknown transaction\n",
       10},
      {"the description query",
       {"call", "labeller", std::to_string(DESCRIPTION_QUERY_CODE)},
       resultText(description),
       "",
       0},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(dovel(c.arguments), c);
  }
  // The host is stopped inside the test, so a nonzero exit fails it with the host's error output.
  int status;
  EXPECT_EQ(host->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  EXPECT_EQ(status, 0) << host->errorOutput();
}

// Checks that dovel fails cleanly with no manager, then that a new manager at the same address is
// served again by the same samples.
TEST_F(DovelTest, WithoutAManagerEveryInvocationExitsTwentyAndARestartedOneServesTheSamplesAgain) {
  // Killed outright, the manager leaves its socket file behind: a stale socket, nobody listening.
  ASSERT_EQ(manager_->sendSignal(SIGKILL), STATUS_OK);
  // The killed manager is reaped before its handle is dropped. manager_ is reassigned further
  // down.
  int status;
  ASSERT_EQ(manager_->wait(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  manager_.reset();
  // Even an empty argument list and -h exit 20, so dovel reaches for the manager before it acts on
  // its arguments.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"-h"}, {"list"}, {"call", "echo", "1"}}) {
    expectRun(dovel(arguments), {"", arguments, "", "dovel: Unable to get default service manager!\n", 20});
  }
  // An address under a folder that does not exist gives the same message and status.
  expectRun(dovel({"list"}, {{"TESSIL_SERVICE_MANAGER", folder_ + "/elsewhere/servicemanager"}}),
            {"", {}, "", "dovel: Unable to get default service manager!\n", 20});

  // A new manager at the same address: the samples, never restarted, register again by themselves.
  manager_ = startReady("tessil-servicemanager");
  ASSERT_NE(manager_, nullptr);
  // This loop polls with no sleep, spawning dovel each time, until the samples have registered
  // again or patience runs out. On expiry the checks below fail.
  const Deadline patience = Deadline::afterMilliseconds(kPatienceMilliseconds);
  while (dovel({"check", "settings"}).out != "Service settings: found\n" && !patience.expired()) {
  }
  expectRun(dovel({"list"}), {"", {}, kSamplesListed, "", 0});
  expectRun(dovel({"call", "echo", "1", "i32", "5", "s16", "hello"}), {"", {}, kEchoHelloResult, "", 0});
}

}  // namespace
}  // namespace tessil::e2e
