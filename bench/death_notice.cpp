// death_notice ROUNDS: how long a death notice takes to reach its holder. Each round starts bench_host (from
// this program's folder) with one service, finds it, asks for a notice of its death, kills it with SIGKILL
// and times the notice from the kill. Prints {"median_us": M, "min_us": A, "max_us": B} on one line.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "tessil/process/child_process.h"
#include "tessil/quarn.h"

using namespace tessil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long long kPatienceMilliseconds = 10'000;

// One round: the notice's delay after the kill in microseconds, or -1 when a step failed.
double measureOnce() {
  SpawnRequest request;
  request.arguments = {executableFolder() + "/bench_host", "--ready-fd", std::to_string(kChildReadyFd), "1"};
  request.withReadiness = true;
  std::unique_ptr<ChildProcess> host;
  if (ChildProcess::spawn(request, &host) != STATUS_OK ||
      host->waitReady(Deadline::afterMilliseconds(kPatienceMilliseconds)) != STATUS_OK) {
    return -1;
  }
  sp<IServiceDirectory> manager = defaultServiceManager();
  sp<IQuarn> service = manager != nullptr ? manager->findService(String16("bench.00000")) : nullptr;
  std::mutex lock;
  std::condition_variable arrived;
  bool noticed = false;
  Clock::time_point noticedAt;
  uint64_t link = 0;
  if (service == nullptr || service->notifyOnDeath(
                                [&] {
                                  std::lock_guard guard(lock);
                                  noticedAt = Clock::now();
                                  noticed = true;
                                  arrived.notify_one();
                                },
                                &link) != STATUS_OK) {
    return -1;
  }
  const Clock::time_point killedAt = Clock::now();
  if (host->sendSignal(SIGKILL) != STATUS_OK) return -1;
  std::unique_lock guard(lock);
  if (!arrived.wait_for(guard, std::chrono::milliseconds(kPatienceMilliseconds), [&] { return noticed; })) {
    return -1;
  }
  return std::chrono::duration<double, std::micro>(noticedAt - killedAt).count();
}

}  // namespace

int main(int argc, char* argv[]) {
  const int rounds = argc == 2 ? std::atoi(argv[1]) : 0;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: death_notice ROUNDS\n");
    return 2;
  }
  std::vector<double> delays;
  for (int round = 0; round < rounds; ++round) {
    const double delay = measureOnce();
    if (delay < 0) {
      std::fprintf(stderr, "death_notice: round %d failed\n", round);
      return 1;
    }
    delays.push_back(delay);
  }
  std::sort(delays.begin(), delays.end());
  std::printf("{\"median_us\": %.1f, \"min_us\": %.1f, \"max_us\": %.1f}\n", delays[delays.size() / 2],
              delays.front(), delays.back());
  return 0;
}
