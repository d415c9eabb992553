/*
 * Runs the whole driver in this process through runDovel and checks its exact standard output,
 * standard error and exit status for option scanning, command dispatch and check, and for a
 * machine where no service manager answers. The fixture registers one RecordingService named S,
 * with descriptor test.IService, in an in-process registry and installs it as the service manager
 * for each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tessil/ipc/service_manager_client.h"
#include "tool/test_support.h"

using tessil::InProcessServiceDirectory;
using tessil::sp;
using tessil::String16;

namespace {

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = sp<InProcessServiceDirectory>::make();
    service_ = sp<RecordingService>::make(String16("test.IService"));
    ASSERT_EQ(registry_->addService(String16("S"), service_), tessil::STATUS_OK);
    tessil::installServiceManager(registry_);
  }
  // Installing nullptr removes the registry, so a later test does not find this one's manager
  // still installed.
  void TearDown() override { tessil::installServiceManager(nullptr); }

  sp<InProcessServiceDirectory> registry_;
  sp<RecordingService> service_;
};

struct DriverCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
  int status;
};

TEST_F(DriverTest, ExactOutputAndStatus) {
  const std::string listed = "Found 1 services:\n0\tS: [test.IService]\n";
  // The '+' in main's option string stops the scan at the first word that is not an option, so -h
  // after list is left alone, while -- is consumed and a lone - becomes the command word.
  const DriverCase cases[] = {
      {"no arguments", {}, kUsageText, "", 0},
      {"-h", {"-h"}, kUsageText, "", 0},
      {"-?", {"-?"}, kUsageText, "", 0},
      {"-h before a command", {"-h", "list"}, kUsageText, "", 0},
      {"-h after list is not scanned", {"list", "-h"}, listed, "", 0},
      {"list ignores extra words", {"list", "extra", "words"}, listed, "", 0},
      {"double dash ends the options", {"--", "list"}, listed, "", 0},
      {"a lone dash is the command word", {"-"}, kUsageText, "dovel: Unknown command -\n", 10},
      {"commands are case-sensitive", {"LIST"}, kUsageText, "dovel: Unknown command LIST\n", 10},
      {"unknown command", {"frobnicate", "x"}, kUsageText, "dovel: Unknown command frobnicate\n", 10},
      {"check without a name", {"check"}, kUsageText, "dovel: No service specified for check\n", 10},
      {"check a registered name", {"check", "S", "more"}, "Service S: found\n", "", 0},
      {"check an unknown name", {"check", "T"}, "Service T: not found\n", "", 0},
      {"check prints the name as typed",
       {"check", "\xc3\xa9t\xc3\xa9"},
       "Service \xc3\xa9t\xc3\xa9: not found\n",
       "",
       0},
  };
  for (const DriverCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DovelRun run = runDovel(c.arguments);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
  // RecordingService does not record descriptor queries, so an empty list shows that no row, list
  // included, sent any other transaction.
  EXPECT_TRUE(service_->transactions.empty());
}

// getopt writes its own message for an unknown option and returns '?', which main treats like -h:
// usage on standard output and status 0.
TEST_F(DriverTest, UnknownOptionGetsTheScannersDiagnosticThenUsage) {
  const DovelRun run = runDovel({"-x", "list"});
  EXPECT_EQ(run.out, kUsageText);
  EXPECT_NE(run.err.find("invalid option -- 'x'"), std::string::npos) << run.err;
  EXPECT_EQ(run.status, 0);
}

// -5 follows the command word, so it reaches call as a value; the request is expected to hold the
// service's descriptor and then -5 as an int32.
TEST_F(DriverTest, ValueAfterTheCommandWordIsNeverAnOption) {
  const DovelRun run = runDovel({"call", "S", "1", "i32", "-5"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(service_->transactions.size(), 1u);
  tessil::Parcel request;
  request.setData(service_->transactions[0].request.data(), service_->transactions[0].request.size());
  EXPECT_EQ(request.readString16(), String16("test.IService"));
  EXPECT_EQ(request.readInt32(), -5);
}

TEST_F(DriverTest, ErrorAndUsageKeepTheirOrderOnOneStream) {
  // With both streams in one file, the expected text shows the error line written before the
  // usage.
  const DovelRun run = runDovel({"check"}, /*mergeStreams=*/true);
  EXPECT_EQ(run.out, std::string("dovel: No service specified for check\n") + kUsageText);
}

TEST_F(DriverTest, DriverDropsItsReferenceToTheServiceManager) {
  // Each run, failing ones included, must leave the registry's strong count where it was, so
  // main's reference is released on every return path.
  const int32_t before = registry_->strongCount();
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {}, {"-h"}, {"list"}, {"LIST"}, {"check"}, {"call", "S", "1", "bad"}}) {
    runDovel(arguments);
    EXPECT_EQ(registry_->strongCount(), before);
  }
}

TEST(DriverWithoutServiceManagerTest, EveryInvocationExitsTwenty) {
  // The platform's own connector is in place, pointed at a fresh folder where nothing listens, so that a
  // manager running on this machine cannot answer.
  char folder[] = "/tmp/dovel-test.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string address = std::string(folder) + "/servicemanager";
  ASSERT_EQ(setenv("TESSIL_SERVICE_MANAGER", address.c_str(), 1), 0);
  tessil::installServiceManager(nullptr);
  tessil::installServiceManagerConnector(tessil::connectToServiceManager);
  // Even -h and the empty command line print only the manager error, because main asks
  // managerAnswered before printing usage and before scanning a first argument that starts with
  // '-'.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"-h"}, {"list"}, {"check", "S"}, {"bogus"}}) {
    const DovelRun run = runDovel(arguments);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "dovel: Unable to get default service manager!\n");
    EXPECT_EQ(run.status, 20);
  }
  unsetenv("TESSIL_SERVICE_MANAGER");
  rmdir(folder);
}

}  // namespace
