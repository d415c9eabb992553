#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tessil/parcel/parcel.h"
#include "tessil/process/child_process.h"
#include "tessil/transport/temporary_folder.h"

namespace tessil::e2e {

/// Long enough for a sanitizer build on a busy machine; a healthy step takes milliseconds.
constexpr long long kPatienceMilliseconds = 60'000;

/// What `dovel list` prints for the samples alone.
extern const char kSamplesListed[];
/// What `dovel call echo 1 i32 5 s16 hello` prints, the first call of the README.
extern const char kEchoHelloResult[];

/// Where the programs are: $TESSIL_BUILD_DIR.
std::string buildDir();

/// What a finished program left.
struct Finished {
  std::string out;
  std::string err;
  int status = -1;
  std::chrono::milliseconds took{0};
};

/// Waits for a started program and collects what it left.
Finished finish(ChildProcess& child);

/// The text that `dovel call` prints for a reply: "Result: ", the parcel's rendering, a line end.
std::string resultText(const Parcel& reply);

/// Each test gets a service manager of its own, at an address in a fresh folder.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Starts one of the programs in the build folder with TESSIL_SERVICE_MANAGER set, output captured.
  std::unique_ptr<ChildProcess> start(const std::string& program, std::vector<std::string> arguments,
                                      bool withReadiness = false,
                                      std::vector<std::pair<std::string, std::string>> environment = {});
  /// Starts a program that announces readiness and waits for it.
  std::unique_ptr<ChildProcess> startReady(const std::string& program,
                                           std::vector<std::string> arguments = {});
  /// Runs dovel to its end.
  Finished dovel(std::vector<std::string> arguments,
                 std::vector<std::pair<std::string, std::string>> environment = {});

  std::unique_ptr<TemporaryFolder> temporary_;
  std::string folder_;
  std::string address_;
  std::unique_ptr<ChildProcess> manager_;
};

}  // namespace tessil::e2e
