// Calls that overlap, against object_host's bench.sleeper (a handler that sleeps) and bench.echo:
//
//   concurrent_calls threads|connections|processes CLIENTS CALLS MILLISECONDS
//     CLIENTS clients each make CALLS calls to bench.sleeper that sleep MILLISECONDS, all at once: threads of
//     this process sharing one object found once (and so one connection to the host), threads that each find
//     the object through a manager client of their own (and so a connection each), or processes. Prints one
//     line of JSON: the calls per second of all clients together, timed from when every client has made a
//     first call until the last has finished.
//
//   concurrent_calls unrelated ROUNDS MILLISECONDS
//     Times a call to bench.echo made while a call to bench.sleeper of MILLISECONDS is running: once from
//     another process than the sleeper's caller and once from another thread of the same process, both
//     objects found through one manager client (as a program that uses two services of a host does), ROUNDS
//     times each. Prints one line of JSON for each, in that order: median, minimum and maximum in
//     milliseconds.
//
// The processes are forked before this one uses the platform, so that none inherits a thread's lock.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "object_bench.h"
#include "tessil/quarn.h"

using namespace tessil;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kPatienceMilliseconds = 10'000;
// How long the unrelated call waits after the sleeper's request has gone, so that the request has reached its
// handler (a few round trips on a busy machine); it is not part of the time measured.
constexpr auto kSettle = std::chrono::milliseconds(20);

[[noreturn]] void fail(const char* what, Status status) {
  std::fprintf(stderr, "concurrent_calls: %s: %s\n", what, statusDescription(status));
  std::exit(1);
}

sp<IQuarn> find(const sp<IServiceDirectory>& manager, const char* name) {
  if (manager == nullptr) fail("the service manager", STATUS_NO_SERVICE_MANAGER);
  sp<IQuarn> service;
  const Status status = manager->waitForService(String16(name), kPatienceMilliseconds, &service);
  if (status != STATUS_OK) fail(name, status);
  return service;
}

Status sleepFor(const sp<IQuarn>& sleeper, int32_t milliseconds) {
  Parcel request, reply;
  (void)request.writeInt32(milliseconds);
  Status status = sleeper->sendTransaction(1, request, &reply, 0);
  if (status == STATUS_OK && reply.readInt32() != milliseconds) status = STATUS_BAD_VALUE;
  return status;
}

Status echoOnce(const sp<IQuarn>& echo) {
  Parcel request, reply;
  (void)request.writeInt32(5);
  Status status = echo->sendTransaction(1, request, &reply, 0);
  if (status == STATUS_OK && reply.readInt32() != 5) status = STATUS_BAD_VALUE;
  return status;
}

// One client's work: a first call before the start, then `calls` calls.
void runClient(const sp<IQuarn>& sleeper, long calls, int32_t milliseconds, std::latch* ready,
               std::latch* go) {
  Status status = sleepFor(sleeper, milliseconds);
  ready->count_down();
  go->wait();
  for (long i = 0; i < calls && status == STATUS_OK; ++i) status = sleepFor(sleeper, milliseconds);
  if (status != STATUS_OK) fail("sleeper", status);
}

double threadsPerSecond(bool connectionEach, int clients, long calls, int32_t milliseconds) {
  std::latch ready(clients), go(1);
  // defaultServiceManager() connects anew at each call: a client of its own gives a thread a connection of
  // its own to the host.
  const sp<IQuarn> shared = connectionEach ? nullptr : find(defaultServiceManager(), object_bench::kSleeper);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      const sp<IQuarn> sleeper =
          connectionEach ? find(defaultServiceManager(), object_bench::kSleeper) : shared;
      runClient(sleeper, calls, milliseconds, &ready, &go);
    });
  }
  ready.wait();
  const auto start = Clock::now();
  go.count_down();
  for (std::thread& thread : threads) thread.join();
  return clients * calls / std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads one byte from `fd`; exits on end of file (the process at the other end failed, or this one's parent).
char readByte(int fd) {
  char byte = 0;
  if (read(fd, &byte, 1) != 1) fail("a client process ended early", STATUS_DEAD_OBJECT);
  return byte;
}

double processesPerSecond(int clients, long calls, int32_t milliseconds) {
  // One pipe back from each client, so that a client that fails is seen at once as the end of its pipe.
  int toClients[2];
  if (pipe(toClients) != 0) fail("pipe", STATUS_NO_MEMORY);
  std::vector<pid_t> children;
  std::vector<int> fromClients;
  for (int i = 0; i < clients; ++i) {
    int fromClient[2];
    if (pipe(fromClient) != 0) fail("pipe", STATUS_NO_MEMORY);
    const pid_t child = fork();
    if (child < 0) fail("fork", STATUS_NO_MEMORY);
    if (child == 0) {
      close(toClients[1]);
      close(fromClient[0]);
      const sp<IQuarn> sleeper = find(defaultServiceManager(), object_bench::kSleeper);
      Status status = sleepFor(sleeper, milliseconds);
      if (status == STATUS_OK && write(fromClient[1], "r", 1) == 1 && readByte(toClients[0]) == 'g') {
        for (long call = 0; call < calls && status == STATUS_OK; ++call)
          status = sleepFor(sleeper, milliseconds);
      }
      if (status != STATUS_OK) fail("sleeper", status);
      (void)!write(fromClient[1], "d", 1);
      _exit(0);
    }
    close(fromClient[1]);
    children.push_back(child);
    fromClients.push_back(fromClient[0]);
  }
  close(toClients[0]);
  for (int fd : fromClients) readByte(fd);
  const auto start = Clock::now();
  const std::string go(clients, 'g');
  if (write(toClients[1], go.data(), go.size()) != static_cast<ssize_t>(go.size()))
    fail("go", STATUS_DEAD_OBJECT);
  for (int fd : fromClients) readByte(fd);
  const double perSecond = clients * calls / std::chrono::duration<double>(Clock::now() - start).count();
  close(toClients[1]);
  for (int fd : fromClients) close(fd);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a client process failed", STATUS_DEAD_OBJECT);
  }
  return perSecond;
}

void printSpread(const char* what, std::vector<double> milliseconds) {
  std::sort(milliseconds.begin(), milliseconds.end());
  std::printf("{\"what\": \"%s\", \"median_ms\": %.2f, \"min_ms\": %.2f, \"max_ms\": %.2f}\n", what,
              milliseconds[milliseconds.size() / 2], milliseconds.front(), milliseconds.back());
}

double elapsedMilliseconds(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void unrelatedCalls(int rounds, int32_t milliseconds) {
  // The other process makes the long calls, one each time it is told to, and says when each has been sent.
  int toSleeper[2], fromSleeper[2];
  if (pipe(toSleeper) != 0 || pipe(fromSleeper) != 0) fail("pipe", STATUS_NO_MEMORY);
  const pid_t child = fork();
  if (child < 0) fail("fork", STATUS_NO_MEMORY);
  if (child == 0) {
    close(toSleeper[1]);
    close(fromSleeper[0]);
    const sp<IQuarn> sleeper = find(defaultServiceManager(), object_bench::kSleeper);
    char byte;
    while (read(toSleeper[0], &byte, 1) == 1) {
      (void)!write(fromSleeper[1], "s", 1);
      const Status status = sleepFor(sleeper, milliseconds);
      if (status != STATUS_OK) fail("sleeper", status);
      (void)!write(fromSleeper[1], "d", 1);
    }
    _exit(0);
  }
  close(toSleeper[0]);
  close(fromSleeper[1]);
  const sp<IServiceDirectory> manager = defaultServiceManager();
  const sp<IQuarn> echo = find(manager, object_bench::kEcho);
  const sp<IQuarn> sleeper = find(manager, object_bench::kSleeper);
  Status status = echoOnce(echo);
  if (status == STATUS_OK) status = sleepFor(sleeper, 0);
  if (status != STATUS_OK) fail("first calls", status);

  std::vector<double> fromProcess, fromThread;
  for (int round = 0; round < rounds; ++round) {
    if (write(toSleeper[1], "c", 1) != 1 || readByte(fromSleeper[0]) != 's')
      fail("sleeper", STATUS_DEAD_OBJECT);
    std::this_thread::sleep_for(kSettle);
    auto start = Clock::now();
    status = echoOnce(echo);
    fromProcess.push_back(elapsedMilliseconds(start));
    if (status != STATUS_OK) fail("echo", status);
    readByte(fromSleeper[0]);

    std::latch sent(1);
    std::thread longCall([&] {
      sent.count_down();
      const Status slept = sleepFor(sleeper, milliseconds);
      if (slept != STATUS_OK) fail("sleeper", slept);
    });
    sent.wait();
    std::this_thread::sleep_for(kSettle);
    start = Clock::now();
    status = echoOnce(echo);
    fromThread.push_back(elapsedMilliseconds(start));
    longCall.join();
    if (status != STATUS_OK) fail("echo", status);
  }
  close(toSleeper[1]);
  waitpid(child, nullptr, 0);
  printSpread("unrelated call from another process", fromProcess);
  printSpread("unrelated call from another thread", fromThread);
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "unrelated" && argc == 4) {
    const int rounds = std::atoi(argv[2]);
    const int milliseconds = std::atoi(argv[3]);
    if (rounds >= 1 && milliseconds >= 0) {
      unrelatedCalls(rounds, milliseconds);
      return 0;
    }
  }
  if ((mode == "threads" || mode == "connections" || mode == "processes") && argc == 5) {
    const int clients = std::atoi(argv[2]);
    const long calls = std::atol(argv[3]);
    const int milliseconds = std::atoi(argv[4]);
    if (clients >= 1 && calls >= 1 && milliseconds >= 0) {
      const double perSecond = mode == "processes"
                                   ? processesPerSecond(clients, calls, milliseconds)
                                   : threadsPerSecond(mode == "connections", clients, calls, milliseconds);
      std::printf("{\"what\": \"%s\", \"clients\": %d, \"calls_per_s\": %.1f}\n", mode.c_str(), clients,
                  perSecond);
      return 0;
    }
  }
  std::fprintf(stderr,
               "usage: concurrent_calls threads|connections|processes CLIENTS CALLS MILLISECONDS\n"
               "       concurrent_calls unrelated ROUNDS MILLISECONDS\n");
  return 2;
}
