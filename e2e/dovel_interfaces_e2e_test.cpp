// dovel calls a generated service by hand: `dovel call labeller 1 i32 N s16 S` writes what the generated
// code of e2e/interfaces/labeller.tsi reads, and prints the reply, a service error's included, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_support.h"
#include "labeller_interface.h"
#include "tessil/ipc/quarn.h"
#include "tessil/parcel/service_error.h"

namespace tessil::e2e {
namespace {

using test::labeller::ILabellerService;

// Fixture that starts no process itself. Each test sets host_, and TearDown stops the host only
// when one was started.
class DovelInterfacesTest : public EndToEndTest {
 protected:
  // A nonzero exit of the host fails the test and prints the host's stderr.
  void TearDown() override {
    if (host_ != nullptr) {
      int status;
      EXPECT_EQ(host_->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
      EXPECT_EQ(status, 0) << host_->errorOutput();
    }
    EndToEndTest::TearDown();
  }
  std::unique_ptr<ChildProcess> host_;
};

// What dovel prints for a reply that holds one UTF-16 string.
std::string labelResult(const char* utf8) {
  Parcel reply;
  reply.writeString16(String16::fromUtf8(utf8));
  return resultText(reply);
}

TEST_F(DovelInterfacesTest, CallsAGeneratedServiceWithAnInt32AndAString16) {
  // The host publishes the generated labeller service under the name every case calls.
  host_ = startReady("tessil-test-host", {"labeller=labeller"});
  ASSERT_NE(host_, nullptr);
  Parcel refusal;
  ASSERT_EQ(writeServiceError(&refusal, 1, "no label below 0"), STATUS_OK);
  Parcel description;
  ASSERT_EQ(description.writeUtf8String(ILabellerService::interfaceDescription()), STATUS_OK);
  const std::string empty = resultText(Parcel());
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status;
  };
  // Arguments here are only the words after "call labeller". Worked examples: i32 "-0" is read as
  // 0, giving "größe ✓ 0", and an empty string with 2147483647 gives " 2147483647", a space before
  // the number. An extra trailing value, a missing one or swapped types are all refused as bad
  // value, with an empty result and exit 10.
  const Case cases[] = {
      {"a label", {"1", "i32", "7", "s16", "box"}, labelResult("box 7"), "", 0},
      {"UTF-16 beyond ASCII", {"1", "i32", "-0", "s16", "größe ✓"}, labelResult("größe ✓ 0"), "", 0},
      {"the largest int32", {"1", "i32", "2147483647", "s16", ""}, labelResult(" 2147483647"), "", 0},
      {"the service error",
       {"1", "i32", "-1", "s16", "box"},
       resultText(refusal),
       "dovel: Transaction failed: service error\n",
       10},
      {"the string missing", {"1", "i32", "7"}, empty, "dovel: Transaction failed: bad value\n", 10},
      {"the values swapped",
       {"1", "s16", "box", "i32", "7"},
       empty,
       "dovel: Transaction failed: bad value\n",
       10},
      {"a value too many",
       {"1", "i32", "7", "s16", "box", "i32", "1"},
       empty,
       "dovel: Transaction failed: bad value\n",
       10},
      {"a code the interface lacks",
       {"2", "i32", "7", "s16", "box"},
       empty,
       "dovel: Transaction failed: unknown transaction\n",
       10},
      {"the description query", {std::to_string(DESCRIPTION_QUERY_CODE)}, resultText(description), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prepends the fixed command words, so the table stays focused on what the generated code
    // reads.
    std::vector<std::string> arguments = {"call", "labeller"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Finished run = dovel(arguments);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
}

}  // namespace
}  // namespace tessil::e2e
