// Runs one or more commands many times, interleaved (so that a change in the machine's load touches them
// alike), and prints, for each command in order, one line of JSON: the median, minimum and maximum wall-clock
// time of one run in microseconds and the largest peak resident set of any run in KiB. The commands' output
// goes to /dev/null; a run that exits non-zero stops the measurement with an error.
//
//   process_timer RUNS [NAME=VALUE...] COMMAND [ARG...] [-- [NAME=VALUE...] COMMAND [ARG...]]...
//
// The NAME=VALUE words before a command are added to its environment (to point two builds at managers of
// their own, say).
//
// A spawned child's peak includes the timer's own resident set until it executes (the kernel records it at
// exec), so the timer is linked statically to keep that floor small.

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

struct Command {
  char** argv;
  std::vector<double> micros;
  long peakKib = 0;
  std::vector<char*> environment;
};

// Takes the NAME=VALUE words at the start of the command into its environment, ahead of the timer's own.
void takeEnvironment(Command* command) {
  while (command->argv[0] != nullptr && strchr(command->argv[0], '=') != nullptr) {
    command->environment.push_back(command->argv[0]);
    ++command->argv;
  }
  for (char** variable = environ; *variable != nullptr; ++variable) command->environment.push_back(*variable);
  command->environment.push_back(nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: process_timer RUNS [NAME=VALUE...] COMMAND [ARG...] "
                 "[-- [NAME=VALUE...] COMMAND [ARG...]]...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<Command> commands;
  commands.push_back({argv + 2, {}, 0, {}});
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    argv[i] = nullptr;
    if (i + 1 < argc) commands.push_back({argv + i + 1, {}, 0, {}});
  }
  for (Command& command : commands) {
    takeEnvironment(&command);
    if (command.argv[0] == nullptr) {
      std::fprintf(stderr, "process_timer: a command is missing\n");
      return 2;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (int run = 0; run < runs; ++run) {
    for (Command& command : commands) {
      const auto start = std::chrono::steady_clock::now();
      pid_t child;
      if (posix_spawn(&child, command.argv[0], &actions, nullptr, command.argv, command.environment.data()) !=
          0) {
        std::perror("posix_spawn");
        return 1;
      }
      int status;
      rusage usage{};
      if (wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        return 1;
      }
      command.micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      command.peakKib = std::max(command.peakKib, usage.ru_maxrss);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "process_timer: %s exited with status %d\n", command.argv[0], status);
        return 1;
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  for (Command& command : commands) {
    std::sort(command.micros.begin(), command.micros.end());
    std::printf("{\"median_us\": %.1f, \"min_us\": %.1f, \"max_us\": %.1f, \"peak_rss_kib\": %ld}\n",
                command.micros[command.micros.size() / 2], command.micros.front(), command.micros.back(),
                command.peakKib);
  }
  return 0;
}
