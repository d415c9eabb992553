// The floor for one request and reply between two processes: a socket pair, a forked echo peer, and
// BATCHES batches of ROUNDS round trips of a small message. Prints one line of JSON with the median, minimum
// and maximum over the batches of the mean time of one round trip, in microseconds.
//
//   socket_round_trip [ROUNDS [BATCHES]]

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char* argv[]) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int batches = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 1;
  char message[64] = {};
  const pid_t peer = fork();
  if (peer == 0) {
    close(ends[0]);
    while (read(ends[1], message, sizeof message) == sizeof message) {
      if (write(ends[1], message, sizeof message) != sizeof message) break;
    }
    _exit(0);
  }
  close(ends[1]);
  std::vector<double> means;
  for (int batch = 0; batch < batches; ++batch) {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
      if (write(ends[0], message, sizeof message) != sizeof message) return 1;
      if (read(ends[0], message, sizeof message) != sizeof message) return 1;
    }
    means.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds);
  }
  close(ends[0]);
  waitpid(peer, nullptr, 0);
  std::sort(means.begin(), means.end());
  std::printf("{\"median_us\": %.2f, \"min_us\": %.2f, \"max_us\": %.2f}\n", means[means.size() / 2],
              means.front(), means.back());
  return 0;
}
