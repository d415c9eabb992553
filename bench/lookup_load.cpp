// The service manager's lookup rate: CLIENTS processes, each with its own connection to the manager, look up
// names bench.00000 to bench.(NAMES-1) in turn, LOOKUPS each, all started at once. As for any client, the
// first lookup brings a connection to the hosting process and the later ones reuse it. With `missing`, the
// names are absent.00000 and so on, which nobody registered. Repeated BATCHES times;
// prints one line of JSON with the median, minimum and maximum lookups per second over all clients.
//
//   lookup_load CLIENTS LOOKUPS NAMES BATCHES [missing]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tessil/ipc/service_manager_client.h"
#include "tessil/transport/service_manager_address.h"

using namespace tessil;

namespace {

// Runs in a child: connects, waits until `start` is closed, then looks the names up. Exit status 0 when every
// lookup found its service.
int lookUp(int start, long lookups, long names, bool missing) {
  const sp<ServiceManagerClient> manager = ServiceManagerClient::connect(serviceManagerAddress());
  if (manager == nullptr) return 1;
  std::vector<String16> keys;
  for (long i = 0; i < names; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, missing ? "absent.%05ld" : "bench.%05ld", i);
    keys.emplace_back(name);
  }
  char signal;
  if (read(start, &signal, 1) != 0) return 1;
  for (long i = 0; i < lookups; ++i) {
    const sp<IQuarn> service = manager->findService(keys[static_cast<size_t>(i % names)]);
    if ((service != nullptr) == missing) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const bool missing = argc == 6 && std::strcmp(argv[5], "missing") == 0;
  if (argc != 5 && !missing) {
    std::fprintf(stderr, "usage: lookup_load CLIENTS LOOKUPS NAMES BATCHES [missing]\n");
    return 2;
  }
  const int clients = std::atoi(argv[1]);
  const long lookups = std::atol(argv[2]);
  const long names = std::atol(argv[3]);
  const int batches = std::atoi(argv[4]);
  if (clients < 1 || lookups < 1 || names < 1 || batches < 1) return 2;
  std::vector<double> rates;
  for (int batch = 0; batch < batches; ++batch) {
    int gate[2];
    if (pipe(gate) != 0) return 1;
    std::vector<pid_t> children;
    for (int i = 0; i < clients; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        close(gate[1]);
        _exit(lookUp(gate[0], lookups, names, missing));
      }
      children.push_back(child);
    }
    close(gate[0]);
    // Give the clients time to connect and build their names before the gate opens.
    usleep(200 * 1000);
    const auto start = std::chrono::steady_clock::now();
    close(gate[1]);
    bool failed = false;
    for (pid_t child : children) {
      int status;
      failed |= waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
      std::fprintf(stderr, "lookup_load: a client failed\n");
      return 1;
    }
    rates.push_back(static_cast<double>(lookups) * clients / seconds);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("{\"median\": %.0f, \"min\": %.0f, \"max\": %.0f}\n", rates[rates.size() / 2], rates.front(),
              rates.back());
  return 0;
}
