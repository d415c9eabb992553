// Runs a command many times and prints, as one line of JSON, the median, minimum and maximum wall-clock time of
// one run in microseconds and the largest peak resident set of any run in KiB. The command's output goes to
// /dev/null; a run that exits non-zero stops the measurement with an error.
//
//   process_timer RUNS COMMAND [ARG...]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: process_timer RUNS COMMAND [ARG...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<double> micros;
  long peakKib = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    pid_t child;
    if (posix_spawn(&child, argv[2], &actions, nullptr, argv + 2, environ) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    int status;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
      std::perror("wait4");
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    peakKib = std::max(peakKib, usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "process_timer: %s exited with status %d\n", argv[2], status);
      return 1;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  std::sort(micros.begin(), micros.end());
  std::printf("{\"median_us\": %.1f, \"min_us\": %.1f, \"max_us\": %.1f, \"peak_rss_kib\": %ld}\n",
              micros[micros.size() / 2], micros.front(), micros.back(), peakKib);
  return 0;
}
