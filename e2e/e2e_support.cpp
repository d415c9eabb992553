/*
 * Shared fixture and helpers for end-to-end tests that run the built programs as child processes.
 * SetUp makes a fresh temporary folder, puts the service manager's socket address inside it,
 * starts the manager and waits for it to announce readiness; TearDown stops it again. start builds
 * each command line from the build folder, and it passes the manager's address through the
 * environment unless the caller already set one. startReady and dovel both go through start, and
 * finish waits for a child and collects its output, exit status and elapsed time.
 */
#include "e2e/e2e_support.h"

#include <stdlib.h>

#include "tessil/base/text_output.h"
#include "tessil/service/ready_fd_option.h"

namespace tessil::e2e {

const char kSamplesListed[] =
    "Found 3 services:\n"
    "0\techo: [tessil.sample.IEcho]\n"
    "1\tlauncher: [tessil.sample.ILauncher]\n"
    "2\tsettings: [tessil.sample.ISettings]\n";

const char kEchoHelloResult[] =
    "Result: Parcel(64 bytes)\n"
    "  00000000  13 00 00 00 74 00 65 00  73 00 73 00 69 00 6c 00  |....t.e.s.s.i.l.|\n"
    "  00000010  2e 00 73 00 61 00 6d 00  70 00 6c 00 65 00 2e 00  |..s.a.m.p.l.e...|\n"
    "  00000020  49 00 45 00 63 00 68 00  6f 00 00 00 05 00 00 00  |I.E.c.h.o.......|\n"
    "  00000030  05 00 00 00 68 00 65 00  6c 00 6c 00 6f 00 00 00  |....h.e.l.l.o...|\n";

std::string buildDir() {
  const char* folder = getenv("TESSIL_BUILD_DIR");
  // When the variable is unset, programs are looked for relative to the directory the test runs
  // in.
  return folder != nullptr ? folder : ".";
}

Finished finish(ChildProcess& child) {
  Finished finished;
  // Only the wait is timed, so took runs from the call of finish to the child's exit, not from its
  // start.
  const auto start = std::chrono::steady_clock::now();
  // EXPECT rather than ASSERT, so that after a failed wait the output is still collected for the
  // test's own checks.
  EXPECT_EQ(child.wait(Deadline::afterMilliseconds(kPatienceMilliseconds), &finished.status), STATUS_OK);
  finished.took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  finished.out = child.output();
  finished.err = child.errorOutput();
  return finished;
}

std::string resultText(const Parcel& reply) {
  StringTextOutput text;
  text << "Result: " << reply << endLine;
  return text.text();
}

void EndToEndTest::SetUp() {
  // On failure ASSERT returns from SetUp early, so manager_ stays null and TearDown skips stopping
  // it.
  ASSERT_EQ(TemporaryFolder::create("tessil-e2e", &temporary_), STATUS_OK);
  folder_ = temporary_->path();
  address_ = folder_ + "/servicemanager";
  manager_ = startReady("tessil-servicemanager");
  ASSERT_NE(manager_, nullptr);
}

void EndToEndTest::TearDown() {
  // Null when the manager failed to start, or when a test took it over and cleared it.
  if (manager_ != nullptr) {
    int status;
    EXPECT_EQ(manager_->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  }
}

std::unique_ptr<ChildProcess> EndToEndTest::start(
    const std::string& program, std::vector<std::string> arguments, bool withReadiness,
    std::vector<std::pair<std::string, std::string>> environment) {
  SpawnRequest request;
  request.arguments = {buildDir() + "/" + program};
  // The readiness option comes before the caller's arguments, e.g. "<dir>/tessil-servicemanager
  // --ready-fd N extra".
  if (withReadiness) {
    request.arguments.push_back(kReadyFdOption);
    request.arguments.push_back(std::to_string(kChildReadyFd));
  }
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.environment = std::move(environment);
  bool addressGiven = false;
  // A caller's own TESSIL_SERVICE_MANAGER wins, so a test can point a program at another address
  // without getting two entries.
  for (const auto& [name, value] : request.environment) addressGiven |= name == "TESSIL_SERVICE_MANAGER";
  if (!addressGiven) request.environment.emplace_back("TESSIL_SERVICE_MANAGER", address_);
  request.withReadiness = withReadiness;
  request.captureOutput = true;
  std::unique_ptr<ChildProcess> child;
  // A failed spawn leaves child null, which callers check before use.
  EXPECT_EQ(ChildProcess::spawn(request, &child), STATUS_OK) << program;
  return child;
}

std::unique_ptr<ChildProcess> EndToEndTest::startReady(const std::string& program,
                                                       std::vector<std::string> arguments) {
  std::unique_ptr<ChildProcess> child = start(program, std::move(arguments), true);
  if (child == nullptr) return nullptr;
  const Status status = child->waitReady(Deadline::afterMilliseconds(kPatienceMilliseconds));
  EXPECT_EQ(status, STATUS_OK) << program << " did not become ready: " << child->errorOutput();
  // A child that never became ready is dropped here, and the caller gets null.
  return status == STATUS_OK ? std::move(child) : nullptr;
}

Finished EndToEndTest::dovel(std::vector<std::string> arguments,
                             std::vector<std::pair<std::string, std::string>> environment) {
  std::unique_ptr<ChildProcess> child = start("dovel", std::move(arguments), false, std::move(environment));
  // With no child, the default Finished is returned: empty output and status -1.
  if (child == nullptr) return {};
  return finish(*child);
}

}  // namespace tessil::e2e
