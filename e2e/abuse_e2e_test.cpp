// The service manager daemon as a real process against hostile and faulty peers: each abuse on its own, then
// all of them against one daemon, which must come out with the same process id and still serve.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "e2e/e2e_support.h"
#include "tessil/ipc/manager_protocol.h"
#include "tessil/service/ready_fd_option.h"
#include "tessil/transport/channel.h"
#include "tessil/transport/frame_codec.h"
#include "tessil/transport/socket.h"
#include "tessil/transport/transaction_exchange.h"

namespace tessil::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The daemon's limits at their defaults, as docs/reliability.md gives them.
constexpr long long kPartialFrameMilliseconds = 3000;
constexpr size_t kConnectionsPerUser = 1024;

size_t openDescriptors(pid_t pid) {
  DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (folder == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.';
  ::closedir(folder);
  return count;
}

long residentKibibytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Parcel firstPageRequest() {
  Parcel request;
  EXPECT_EQ(writeListRequest({}, &request), STATUS_OK);
  return request;
}

// A whole, well-formed transaction frame asking for the first page of the list.
std::vector<uint8_t> firstPageFrame() {
  return encodeManagerRequest(MANAGER_LIST_SERVICES, firstPageRequest());
}

class AbuseTest : public EndToEndTest {
 protected:
  void SetUp() override {
    // Every connection costs the tests a descriptor too.
    rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_EQ(TemporaryFolder::create("tessil-abuse", &temporary_), STATUS_OK);
    folder_ = temporary_->path();
    address_ = folder_ + "/servicemanager";
    // A small quarantine, so that the memory the sanitizer holds back after frees does not read as growth.
    const char* options = getenv("ASAN_OPTIONS");
    manager_ =
        start("tessil-servicemanager", {}, true,
              {{"ASAN_OPTIONS", std::string(options != nullptr ? options : "") + ":quarantine_size_mb=1"}});
    ASSERT_EQ(manager_->waitReady(Deadline::afterMilliseconds(kPatienceMilliseconds)), STATUS_OK);
    samples_ = startReady("tessil-samples");
    ASSERT_NE(samples_, nullptr);
    pid_ = manager_->pid();
  }
  void TearDown() override {
    if (samples_ != nullptr) {
      int status;
      EXPECT_EQ(samples_->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
    }
    EndToEndTest::TearDown();
  }

  // A new manager and samples in place of the running ones, the manager under a descriptor limit, soft and
  // hard, that it cannot raise.
  void restartLimitedTo(int descriptors) {
    int status;
    ASSERT_EQ(samples_->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
    ASSERT_EQ(manager_->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
    SpawnRequest request;
    request.arguments = {
        "prlimit", "--nofile=" + std::to_string(descriptors) + ":" + std::to_string(descriptors),
        buildDir() + "/tessil-servicemanager", kReadyFdOption, std::to_string(kChildReadyFd)};
    request.environment = {{"TESSIL_SERVICE_MANAGER", address_}};
    request.withReadiness = request.captureOutput = true;
    ASSERT_EQ(ChildProcess::spawn(request, &manager_), STATUS_OK);
    ASSERT_EQ(manager_->waitReady(Deadline::afterMilliseconds(kPatienceMilliseconds)), STATUS_OK);
    samples_ = startReady("tessil-samples");
    ASSERT_NE(samples_, nullptr);
  }

  std::unique_ptr<Channel> connectRaw() {
    UniqueFd socket;
    EXPECT_EQ(connectUnixSocket(address_, Deadline::afterMilliseconds(kPatienceMilliseconds), &socket),
              STATUS_OK);
    return std::make_unique<Channel>(std::move(socket), Channel::DescriptorPolicy::kConnectionsOnly);
  }

  static Status roundTrip(Channel& channel, uint32_t code, const uint8_t* payload, size_t size) {
    Frame reply;
    const Status status = exchangeTransaction(channel, code, 0, payload, size,
                                              Deadline::afterMilliseconds(kPatienceMilliseconds), &reply);
    return status != STATUS_OK ? status : reply.status;
  }
  static Status roundTrip(Channel& channel, uint32_t code, const Parcel& request) {
    return roundTrip(channel, code, request.data(), request.dataSize());
  }

  // Sends raw bytes, with a descriptor when given, and expects the daemon to close the connection unanswered.
  void expectRefused(const std::vector<uint8_t>& bytes, int descriptor = -1) {
    std::unique_ptr<Channel> bad = connectRaw();
    size_t sent = 0;
    ASSERT_EQ(sendWithDescriptors(bad->fd(), bytes.data(), bytes.size(), &descriptor, descriptor >= 0 ? 1 : 0,
                                  &sent),
              STATUS_OK);
    Frame reply;
    EXPECT_EQ(bad->receiveFrame(&reply, Deadline::afterMilliseconds(kPatienceMilliseconds)),
              STATUS_DEAD_OBJECT);
  }

  void expectLookupWorks() { EXPECT_EQ(dovel({"check", "echo"}).out, "Service echo: found\n"); }

  // Lengths of 2^31-1, 2^32-1 and one past the maximum: refused before anything of that size is held, and
  // only that connection closes. Exactly the maximum is served.
  void hugeFrameLengths() {
    std::unique_ptr<Channel> steady = connectRaw();
    ASSERT_EQ(roundTrip(*steady, MANAGER_LIST_SERVICES, firstPageRequest()), STATUS_OK);
    const long before = residentKibibytes(pid_);
    for (uint32_t length : {0x7FFFFFFFu, 0xFFFFFFFFu, static_cast<uint32_t>(kMaxFrameLength + 1)}) {
      SCOPED_TRACE(length);
      expectRefused(encodeFrame(FrameHeader{length, 1, 0, MANAGER_LIST_SERVICES}));
      EXPECT_LT(residentKibibytes(pid_) - before, 64 * 1024) << "nothing of the declared size was allocated";
      EXPECT_EQ(roundTrip(*steady, MANAGER_LIST_SERVICES, firstPageRequest()), STATUS_OK);
      expectLookupWorks();
    }
    RecordProperty("huge_frames_kib_above_baseline", std::to_string(residentKibibytes(pid_) - before));
    std::vector<uint8_t> largest(kMaxParcelSize, 0);
    EXPECT_EQ(roundTrip(*steady, MANAGER_LIST_SERVICES, largest.data(), largest.size()), STATUS_OK);
  }

  // Half a frame is closed after the limit; a connection idle for longer, between whole frames, stays.
  void halfFrame() {
    std::unique_ptr<Channel> idle = connectRaw();
    ASSERT_EQ(roundTrip(*idle, MANAGER_LIST_SERVICES, firstPageRequest()), STATUS_OK);
    std::unique_ptr<Channel> stalled = connectRaw();
    const std::vector<uint8_t> whole = firstPageFrame();
    const auto start = Clock::now();
    ASSERT_EQ(::send(stalled->fd(), whole.data(), 7, MSG_NOSIGNAL), 7);
    Frame reply;
    EXPECT_EQ(stalled->receiveFrame(&reply, Deadline::afterMilliseconds(kPatienceMilliseconds)),
              STATUS_DEAD_OBJECT);
    const auto took = Clock::now() - start;
    RecordProperty("half_frame_closed_after_ms",
                   std::to_string(std::chrono::duration_cast<milliseconds>(took).count()));
    EXPECT_GE(took, milliseconds(kPartialFrameMilliseconds));
    EXPECT_LT(took, milliseconds(kPartialFrameMilliseconds + 20000));
    EXPECT_EQ(roundTrip(*idle, MANAGER_LIST_SERVICES, firstPageRequest()), STATUS_OK);
  }

  // More connections than one user may hold: the newcomers past the cap are turned away, those established
  // stay served, and once they close there is room again.
  void connectionFlood() {
    std::vector<std::unique_ptr<Channel>> connections;
    size_t served = 0, refused = 0;
    for (size_t i = 0; i < kConnectionsPerUser + 50; ++i) {
      connections.push_back(connectRaw());
      const Status status = roundTrip(*connections.back(), MANAGER_LIST_SERVICES, firstPageRequest());
      ASSERT_TRUE(status == STATUS_OK || status == STATUS_DEAD_OBJECT) << statusDescription(status);
      (status == STATUS_OK ? served : refused) += 1;
      if (status != STATUS_OK) connections.pop_back();
    }
    EXPECT_LE(served, kConnectionsPerUser);
    EXPECT_GE(refused, 50u);
    EXPECT_EQ(roundTrip(*connections.front(), MANAGER_LIST_SERVICES, firstPageRequest()), STATUS_OK);
    connections.clear();
    expectLookupWorks();
  }

  // Requests that are wrong in every way the daemon can see, most on one connection and some that cost their
  // connection; each is answered with an error or refused.
  void malformedRequests(int count) {
    // Kept from round to round, so that a count of descriptors never races with the daemon seeing it close.
    if (persistent_ == nullptr) persistent_ = connectRaw();
    Channel* persistent = persistent_.get();
    // Parcels that no codec writes: a string whose count is negative, and a continued listing whose name
    // overruns the parcel.
    Parcel empty, badString, wrongNames;
    badString.writeInt32(-7);
    wrongNames.writeInt32(1);
    wrongNames.writeInt32(0x7FFFFFFF);
    for (int i = 0; i < count; ++i) {
      switch (i % 10) {
        case 0:
          ASSERT_EQ(roundTrip(*persistent, MANAGER_REGISTER_SERVICE, empty), STATUS_BAD_VALUE);
          break;
        case 1:
          ASSERT_EQ(roundTrip(*persistent, MANAGER_REGISTER_SERVICE, badString), STATUS_BAD_VALUE);
          break;
        case 2:
          ASSERT_EQ(roundTrip(*persistent, MANAGER_FIND_SERVICE, badString), STATUS_BAD_VALUE);
          break;
        case 3:
          ASSERT_EQ(roundTrip(*persistent, MANAGER_LIST_SERVICES, empty), STATUS_BAD_VALUE);
          break;
        case 4:
          ASSERT_EQ(roundTrip(*persistent, MANAGER_LIST_SERVICES, wrongNames), STATUS_BAD_VALUE);
          break;
        case 5:
          ASSERT_EQ(roundTrip(*persistent, 0xDEAD, empty), STATUS_UNKNOWN_TRANSACTION);
          break;
        case 6:
          ASSERT_EQ(roundTrip(*persistent, MANAGER_FIND_SERVICE, empty), STATUS_BAD_VALUE);
          break;
        case 7:
          // A header that is whole and of the right length, but of no known kind.
          expectRefused(encodeFrame(FrameHeader{kFrameHeaderSize - 4, 9, 0, MANAGER_LIST_SERVICES}));
          break;
        case 8:
          // A well-formed reply, where only transactions belong.
          expectRefused(encodeFrame(FrameKind::kReply, 0, 1, 0, nullptr, 0));
          break;
        case 9: {
          // A well-formed request with a descriptor, where none belongs.
          int ends[2];
          ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
          UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
          expectRefused(firstPageFrame(), writeEnd.get());
          break;
        }
      }
    }
  }

  // A service that never answers: the caller gets "timed out" at its deadline.
  void neverAnsweringService() {
    std::unique_ptr<ChildProcess> host = startReady("tessil-test-host", {"stall=stalling"});
    ASSERT_NE(host, nullptr);
    constexpr long long kDeadline = 1500;
    const Finished call = finish(*start("dovel", {"call", "stall", "1"}, false,
                                        {{"TESSIL_TRANSACTION_TIMEOUT_MS", std::to_string(kDeadline)}}));
    EXPECT_EQ(call.out, "Result: Parcel(0 bytes)\n");
    EXPECT_EQ(call.err, "dovel: Transaction failed: timed out\n");
    EXPECT_EQ(call.status, 10);
    RecordProperty("timed_out_call_took_ms", std::to_string(call.took.count()));
    // The deadline starts within the run; the margin above it is wide for a loaded sanitizer build.
    EXPECT_GE(call.took, milliseconds(kDeadline));
    EXPECT_LT(call.took, milliseconds(kDeadline + 20000));
    int status;
    EXPECT_EQ(host->sendSignal(SIGKILL), STATUS_OK);
    EXPECT_EQ(host->wait(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
  }

  // A client that writes requests and never reads its replies: what the daemon queues for it stays bounded,
  // and another client's round trips stay quick.
  void nonReadingClient() {
    std::unique_ptr<Channel> flooder = connectRaw();
    const Parcel request = firstPageRequest();
    const long before = residentKibibytes(pid_);
    auto slowest = Clock::duration::zero();
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(flooder->queueFrame(FrameKind::kTransaction, MANAGER_LIST_SERVICES, 0, request.data(),
                                      request.dataSize()),
                  STATUS_OK);
      }
      ASSERT_EQ(flooder->flush(), STATUS_OK);
      std::unique_ptr<Channel> other = connectRaw();
      const auto start = Clock::now();
      EXPECT_EQ(roundTrip(*other, MANAGER_LIST_SERVICES, request), STATUS_OK);
      slowest = std::max(slowest, Clock::now() - start);
    }
    EXPECT_LT(slowest, milliseconds(5000));
    RecordProperty("slowest_other_round_trip_us",
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
    RecordProperty("non_reading_client_kib_above_baseline", std::to_string(residentKibibytes(pid_) - before));
    EXPECT_GT(flooder->queuedBytes(), 0u) << "the flood should outgrow what the sockets hold";
    EXPECT_LT(residentKibibytes(pid_) - before, 32 * 1024);
  }

  // A live name cannot be taken; once its owner is killed, it is never brokered again.
  void nameTakeover() {
    std::unique_ptr<ChildProcess> owner = startReady("tessil-test-host", {"held=echo"});
    ASSERT_NE(owner, nullptr);
    const Finished rival = finish(*start("tessil-test-host", {"held=echo"}));
    EXPECT_EQ(rival.err, "tessil-test-host: held: already exists\n");
    EXPECT_EQ(rival.status, 3);
    ASSERT_EQ(owner->sendSignal(SIGKILL), STATUS_OK);
    int status;
    ASSERT_EQ(owner->wait(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
    EXPECT_EQ(dovel({"check", "held"}).out, "Service held: not found\n");
    const Finished call = dovel({"call", "held", "1"});
    EXPECT_EQ(call.err, "dovel: Service held does not exist\n");
    EXPECT_EQ(call.status, 10);
  }

  std::unique_ptr<ChildProcess> samples_;
  std::unique_ptr<Channel> persistent_;
  pid_t pid_ = -1;
};

TEST_F(AbuseTest, HugeFrameLengthsCloseOnlyTheirConnectionAndTheLargestFrameIsServed) { hugeFrameLengths(); }

TEST_F(AbuseTest, HalfAFrameIsClosedAfterTheLimitAndAnIdleConnectionIsLeftAlone) { halfFrame(); }

TEST_F(AbuseTest, AtTheConnectionCapNewcomersAreTurnedAwayAndTheEstablishedStay) { connectionFlood(); }

TEST_F(AbuseTest, AServiceThatNeverAnswersTimesOutAtTheDeadline) { neverAnsweringService(); }

TEST_F(AbuseTest, AClientThatNeverReadsIsCappedAndSlowsNobody) { nonReadingClient(); }

TEST_F(AbuseTest, ALiveNameCannotBeTakenAndADeadOwnersNameIsNeverBrokered) { nameTakeover(); }

TEST_F(AbuseTest, AfterTenThousandMalformedRequestsDescriptorsAndMemoryAreBackAtTheirBaseline) {
  // A first round brings the allocator and the daemon's tables to their working size (about 2 MiB above
  // the start, once); after that a round leaves nothing behind.
  malformedRequests(10000);
  const size_t descriptors = openDescriptors(pid_);
  const long memory = residentKibibytes(pid_);
  malformedRequests(10000);
  RecordProperty("descriptors_before_after",
                 std::to_string(descriptors) + " " + std::to_string(openDescriptors(pid_)));
  RecordProperty("malformed_kib_above_baseline", std::to_string(residentKibibytes(pid_) - memory));
  EXPECT_EQ(openDescriptors(pid_), descriptors);
  EXPECT_LT(residentKibibytes(pid_) - memory, 1024) << "KiB above the baseline of " << memory;
  expectLookupWorks();
}

TEST_F(AbuseTest, AfterTheWholeSuiteTheSameDaemonStillServesARoundTrip) {
  hugeFrameLengths();
  halfFrame();
  connectionFlood();
  malformedRequests(2000);
  neverAnsweringService();
  nonReadingClient();
  nameTakeover();
  int status;
  EXPECT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "the daemon started by this test is still running";
  EXPECT_EQ(manager_->pid(), pid_);
  const Finished list = dovel({"list"});
  EXPECT_EQ(list.out, kSamplesListed);
  EXPECT_EQ(list.status, 0);
  const Finished call = dovel({"call", "echo", "1", "i32", "5", "s16", "hello"});
  EXPECT_EQ(call.out, kEchoHelloResult);
  EXPECT_EQ(call.status, 0);
}

TEST_F(AbuseTest, UnderALowDescriptorLimitStalledProcessesGetBusyAndAHealthyServiceIsStillCalled) {
  // Five processes take connections to serve and never read one: reached by id, or found by name.
  for (const uint32_t operation : {MANAGER_REACH_PROCESS, MANAGER_FIND_SERVICE}) {
    SCOPED_TRACE(operation);
    restartLimitedTo(1024);
    const bool reach = operation == MANAGER_REACH_PROCESS;
    std::vector<std::unique_ptr<Channel>> stalled;
    std::vector<Parcel> requests(5);
    for (size_t i = 0; i < requests.size(); ++i) {
      const String16 name(("stalled" + std::to_string(i)).c_str());
      Parcel setUp;
      Frame reply;
      ASSERT_EQ(writeRegisterRequest({name, 1}, &setUp), STATUS_OK);
      stalled.push_back(connectRaw());
      ASSERT_EQ(exchangeTransaction(*stalled.back(), reach ? MANAGER_SERVE_OBJECTS : MANAGER_REGISTER_SERVICE,
                                    0, setUp.data(), setUp.dataSize(),
                                    Deadline::afterMilliseconds(kPatienceMilliseconds), &reply),
                STATUS_OK);
      ServeReply served;
      ASSERT_EQ(
          reach ? readServeReply(Parcel(reply.payload.data(), reply.payload.size()), &served) : reply.status,
          STATUS_OK);
      ASSERT_EQ(reach ? writeReachRequest({served.process, kFindWantsNewConnection}, &requests[i])
                      : writeFindRequest({name, kFindWantsNewConnection}, &requests[i]),
                STATUS_OK);
    }
    // The connections that come are closed at once: only the stalled processes hold theirs.
    std::unique_ptr<Channel> asker = connectRaw();
    std::map<Status, size_t> answers;
    for (size_t i = 0; i < 3000; ++i) ++answers[roundTrip(*asker, operation, requests[i % requests.size()])];
    EXPECT_GT(answers[STATUS_OK], 0u);
    EXPECT_GT(answers[STATUS_BUSY], 0u);
    EXPECT_EQ(answers[STATUS_OK] + answers[STATUS_BUSY], 3000u)
        << "busy once the total is reached, nothing else";
    const Finished echo = dovel({"call", "echo", "1", "i32", "5", "s16", "hello"});
    EXPECT_EQ(echo.out + echo.err, kEchoHelloResult);
    EXPECT_EQ(echo.status, 0);
  }
}

}  // namespace
}  // namespace tessil::e2e
