// The service manager and services in processes of their own, seen through dovel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "e2e/e2e_support.h"
#include "tessil/ipc/service_manager_client.h"

namespace tessil::e2e {
namespace {

using std::chrono::milliseconds;

using ManagerTest = EndToEndTest;

TEST_F(ManagerTest, NonAsciiNamesAndAFailedDescriptorQueryAreListedAsTheToolPrintsThem) {
  std::unique_ptr<ChildProcess> host =
      startReady("tessil-test-host", {"caf\xc3\xa9=echo", "\xe2\x82\xac=echo", "broken=failing",
                                      "A\xc4\x80"
                                      "B=echo"});
  ASSERT_NE(host, nullptr);
  // Sorted by UTF-16 units: "AĀB" (0x41), "broken" (0x62), "café" (0x63), "€" (0x20AC).
  const Finished list = dovel({"list"});
  EXPECT_EQ(list.out,
            "Found 4 services:\n"
            "0\tAAB: [tessil.test.IEcho]\n"
            "1\tbroken: []\n"
            "2\tcaff: [tessil.test.IEcho]\n"
            "3\t: [tessil.test.IEcho]\n");
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.status, 0);

  const Finished check = dovel({"check", "caf\xc3\xa9"});
  EXPECT_EQ(check.out, "Service caf\xc3\xa9: found\n");
  const Finished call = dovel({"call", "broken", "1"});
  EXPECT_EQ(call.out, "");
  EXPECT_EQ(call.err, "dovel: Service broken does not exist\n");
  EXPECT_EQ(call.status, 10);
}

TEST_F(ManagerTest, ALiveNameCannotBeTakenAndIsFreeOnceItsOwnerExits) {
  std::unique_ptr<ChildProcess> owner = startReady("tessil-test-host", {"shared=echo"});
  ASSERT_NE(owner, nullptr);
  std::unique_ptr<ChildProcess> rival = start("tessil-test-host", {"shared=echo"});
  const Finished refused = finish(*rival);
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err, "tessil-test-host: shared: already exists\n");
  EXPECT_EQ(dovel({"check", "shared"}).out, "Service shared: found\n");

  int status;
  ASSERT_EQ(owner->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  EXPECT_EQ(status, 0);
  // The owner's process is gone, and with its connection the name.
  EXPECT_EQ(dovel({"check", "shared"}).out, "Service shared: not found\n");
  std::unique_ptr<ChildProcess> successor = startReady("tessil-test-host", {"shared=echo"});
  ASSERT_NE(successor, nullptr);
  EXPECT_EQ(dovel({"check", "shared"}).out, "Service shared: found\n");
}

TEST_F(ManagerTest, AServiceKilledBeforeItAnswersFailsTheCallAtOnce) {
  std::unique_ptr<ChildProcess> host = startReady("tessil-test-host", {"stall=stalling"});
  ASSERT_NE(host, nullptr);
  // A deadline of a minute: only the service's death can end the call in time.
  std::unique_ptr<ChildProcess> call =
      start("dovel", {"call", "stall", "1", "i32", "5"}, false, {{"TESSIL_TRANSACTION_TIMEOUT_MS", "60000"}});
  ASSERT_EQ(host->waitForOutput("received\n", Deadline::afterMilliseconds(kPatienceMilliseconds)), STATUS_OK);
  ASSERT_EQ(host->sendSignal(SIGKILL), STATUS_OK);
  const Finished finished = finish(*call);
  EXPECT_EQ(finished.out, "Result: Parcel(0 bytes)\n");
  EXPECT_EQ(finished.err, "dovel: Transaction failed: dead object\n");
  EXPECT_EQ(finished.status, 10);
  // From the kill to the tool's exit: milliseconds when the machine is idle (docs/reliability.md); the
  // margin is for a loaded sanitizer build, and still far below the deadline of a minute.
  EXPECT_LT(finished.took, milliseconds(10000));
  RecordProperty("dead_object_after_kill_ms", std::to_string(finished.took.count()));
  // The dead process's name went with it.
  int status;
  ASSERT_EQ(host->wait(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_EQ(dovel({"check", "stall"}).out, "Service stall: not found\n");
}

TEST_F(ManagerTest, AWaitForANameEndsWhenAHostRegistersItOrElseAtItsDeadline) {
  sp<ServiceManagerClient> directory = ServiceManagerClient::connect(address_);
  ASSERT_NE(directory, nullptr);
  constexpr long long kDeadline = 300;
  sp<IQuarn> none;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(directory->waitForService(String16("absent"), kDeadline, &none), STATUS_TIMED_OUT);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(kDeadline));
  EXPECT_LT(took, milliseconds(kDeadline + 10'000));
  RecordProperty("wait_timed_out_ms", std::to_string(std::chrono::duration_cast<milliseconds>(took).count()));

  // The wait runs while the host starts; what it returns is the service the host registered.
  Status waited = STATUS_BUSY;
  sp<IQuarn> service;
  std::thread waiter(
      [&] { waited = directory->waitForService(String16("late"), kPatienceMilliseconds, &service); });
  std::unique_ptr<ChildProcess> host = startReady("tessil-test-host", {"late=echo"});
  waiter.join();
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(waited, STATUS_OK);
  Parcel request, reply;
  ASSERT_EQ(service->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0), STATUS_OK);
  EXPECT_EQ(reply.readString16(), String16("tessil.test.IEcho"));
}

TEST_F(ManagerTest, AFrozenServiceCostsTheListingAboutASecond) {
  std::unique_ptr<ChildProcess> samples = startReady("tessil-samples");
  // One frozen process that hosts many names costs one descriptor query's deadline, not one for each.
  constexpr int kFrozenNames = 40;
  std::vector<std::string> services;
  std::string expected =
      "Found " + std::to_string(kFrozenNames + 3) + " services:\n0\techo: [tessil.sample.IEcho]\n";
  for (int i = 0; i < kFrozenNames; ++i) {
    const std::string name = "frozen" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    services.push_back(name + "=echo");
    expected += std::to_string(i + 1) + "\t" + name + ": []\n";
  }
  expected += std::to_string(kFrozenNames + 1) + "\tlauncher: [tessil.sample.ILauncher]\n" +
              std::to_string(kFrozenNames + 2) + "\tsettings: [tessil.sample.ISettings]\n";
  std::unique_ptr<ChildProcess> frozen = startReady("tessil-test-host", services);
  ASSERT_NE(samples, nullptr);
  ASSERT_NE(frozen, nullptr);
  ASSERT_EQ(frozen->sendSignal(SIGSTOP), STATUS_OK);
  const Finished list = dovel({"list"});
  EXPECT_EQ(list.out, expected);
  EXPECT_EQ(list.status, 0);
  // About one second; a wide margin for a loaded machine, far below one second for each frozen name.
  EXPECT_LT(list.took, milliseconds(15000));
  RecordProperty("list_with_a_frozen_process_ms", std::to_string(list.took.count()));
  EXPECT_EQ(frozen->sendSignal(SIGCONT), STATUS_OK);
}

TEST_F(ManagerTest, AFrozenManagerIsNoManager) {
  ASSERT_EQ(manager_->sendSignal(SIGSTOP), STATUS_OK);
  // Its socket still takes connections, but nothing answers on them: every command, the listing included,
  // ends as if no manager ran, instead of reporting an empty registry.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"list"}, {"check", "echo"}, {"call", "echo", "1"}, {"-h"}, {"-x"}, {"check"}, {"bogus"}}) {
    const Finished run = dovel(arguments);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "dovel: Unable to get default service manager!\n");
    EXPECT_EQ(run.status, 20);
    // About one second; a wide margin for a loaded machine, far below the transaction deadline's hang.
    EXPECT_LT(run.took, milliseconds(20000));
  }
  ASSERT_EQ(manager_->sendSignal(SIGCONT), STATUS_OK);
  EXPECT_EQ(dovel({"list"}).out, "Found 0 services:\n");
}

TEST_F(ManagerTest, TheManagerKeepsItsAddressAndRemovesItsSocketOnTheWayOut) {
  struct stat info {};
  ASSERT_EQ(lstat(folder_.c_str(), &info), 0);
  ASSERT_EQ(lstat(address_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::unique_ptr<ChildProcess> second = start("tessil-servicemanager", {});
  const Finished refused = finish(*second);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "tessil-servicemanager: cannot serve at " + address_ + ": already exists\n");
  EXPECT_EQ(dovel({"list"}).out, "Found 0 services:\n");

  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ASSERT_EQ(manager_->sendSignal(signal), STATUS_OK);
    int status;
    ASSERT_EQ(manager_->wait(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
    EXPECT_EQ(status, 0);
    EXPECT_NE(access(address_.c_str(), F_OK), 0);
    manager_ = startReady("tessil-servicemanager");
    ASSERT_NE(manager_, nullptr);
  }
}

TEST_F(ManagerTest, AManagerWhoseReadinessReaderWentAwayServesAndStopsCleanly) {
  // This one takes the fixture's address.
  int status;
  ASSERT_EQ(manager_->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  // Descriptor 3 is opened on a fifo while descriptor 4 reads it, then 4 is closed: no reader from the start.
  SpawnRequest request;
  request.arguments = {"sh", "-c", "mkfifo \"$1\" && exec \"$0\" --ready-fd 3 4<>\"$1\" 3>\"$1\" 4<&- 2>&1",
                       buildDir() + "/tessil-servicemanager", folder_ + "/ready"};
  request.environment = {{"TESSIL_SERVICE_MANAGER", address_}};
  request.captureOutput = true;
  ASSERT_EQ(ChildProcess::spawn(request, &manager_), STATUS_OK);
  const std::string warning = "tessil-servicemanager: could not announce readiness: dead object\n";
  ASSERT_EQ(manager_->waitForOutput(warning, Deadline::afterMilliseconds(kPatienceMilliseconds)), STATUS_OK)
      << manager_->output();
  const Finished list = dovel({"list"});
  EXPECT_EQ(list.out, "Found 0 services:\n");
  EXPECT_EQ(list.status, 0);

  ASSERT_EQ(manager_->sendSignal(SIGTERM), STATUS_OK);
  ASSERT_EQ(manager_->wait(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(manager_->output(), warning);
  EXPECT_NE(access(address_.c_str(), F_OK), 0);
  manager_ = nullptr;
}

TEST_F(ManagerTest, AFreshFolderIsPrivate) {
  const std::string folder = folder_ + "/made/here";
  std::unique_ptr<ChildProcess> manager =
      start("tessil-servicemanager", {}, true, {{"TESSIL_SERVICE_MANAGER", folder + "/servicemanager"}});
  ASSERT_EQ(manager->waitReady(Deadline::afterMilliseconds(kPatienceMilliseconds)), STATUS_OK);
  struct stat info {};
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  int status;
  EXPECT_EQ(manager->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tessil::e2e
