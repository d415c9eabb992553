// What every peer's echo server and client share: the request, the 1 MiB region, readiness, and the client's
// whole main with its timing loops, percentiles and the load of several client processes.
//
// A client program is one Client class and a main that calls clientMain:
//
//   CLIENT ADDRESS latency CALLS       one echo at a time, each timed; prints the median and the 99th
//   percentile CLIENT ADDRESS load PROCESSES SECONDS slow|plain
//                                      PROCESSES processes call as fast as they can for SECONDS, each with
//                                      its own connection; prints the calls per second of them all
//   CLIENT ADDRESS bytes CALLS         the 1 MiB reply, read and summed
//   CLIENT ADDRESS memory CALLS        the 1 MiB region handed over as a descriptor, mapped and summed
//   CLIENT ADDRESS once                connects, echoes once and exits: the one-shot process
//
// Each timed mode makes a few untimed calls first and checks every answer; a wrong answer or a failed call
// ends the program with status 1 and a message, so the driver never prints a figure for calls that failed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace peers {

/// The echoed request: an int32 and a short string.
inline constexpr int32_t kNumber = 5;
inline constexpr char kText[] = "hello";
/// The region handed over as a descriptor, and the bytes put in a reply: the largest byte array that a
/// platform parcel holds (1 MiB with its 4-byte count), the same for every peer.
inline constexpr size_t kRegionSize = 1024 * 1024;
inline constexpr size_t kReplyBytes = kRegionSize - 4;
/// How long the slow handler sleeps.
inline constexpr useconds_t kSlowMicroseconds = 1000;

/// The byte at `offset` of the region and of the reply: a period of 251 keeps pages from looking alike.
inline uint8_t byteAt(size_t offset) { return static_cast<uint8_t>(offset % 251); }

/// Ends the program after a message on standard error.
[[noreturn]] inline void fail(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

/// The bytes of a reply, filled with byteAt.
inline std::vector<uint8_t> replyBytes() {
  std::vector<uint8_t> bytes(kReplyBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = byteAt(i);
  return bytes;
}

/// A memory file of kRegionSize bytes filled with byteAt, close-on-exec; -1 when it cannot be made.
inline int makeRegion() {
  const int memory = memfd_create("peers-region", MFD_CLOEXEC);
  if (memory < 0) return -1;
  if (ftruncate(memory, kRegionSize) != 0) {
    close(memory);
    return -1;
  }
  void* mapped = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
  if (mapped == MAP_FAILED) {
    close(memory);
    return -1;
  }
  for (size_t i = 0; i < kRegionSize; ++i) static_cast<uint8_t*>(mapped)[i] = byteAt(i);
  munmap(mapped, kRegionSize);
  return memory;
}

/// Reads every byte, 8 at a time, as bench/object_round_trip does.
inline uint64_t sum(const uint8_t* bytes, size_t size) {
  uint64_t total = 0;
  size_t at = 0;
  for (; size - at >= 8; at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + at, sizeof word);
    total += word;
  }
  for (; at < size; ++at) total += bytes[at];
  return total;
}

/// Whether `size` bytes are the reply's bytes, read whole.
inline bool isReply(const uint8_t* bytes, size_t size) {
  static const uint64_t expected = [] {
    const std::vector<uint8_t> reply = replyBytes();
    return sum(reply.data(), reply.size());
  }();
  return size == kReplyBytes && sum(bytes, size) == expected;
}

/// Whether `memory` holds the region: maps it, reads it whole and unmaps it. The caller keeps `memory`.
inline bool isRegion(int memory) {
  static const uint64_t expected = [] {
    std::vector<uint8_t> region(kRegionSize);
    for (size_t i = 0; i < kRegionSize; ++i) region[i] = byteAt(i);
    return sum(region.data(), region.size());
  }();
  // A file shorter than the mapping would fault on the first page past its end.
  struct stat facts;
  if (memory < 0 || fstat(memory, &facts) != 0 || facts.st_size < static_cast<off_t>(kRegionSize))
    return false;
  void* mapped = mmap(nullptr, kRegionSize, PROT_READ, MAP_SHARED, memory, 0);
  if (mapped == MAP_FAILED) return false;
  const bool same = sum(static_cast<const uint8_t*>(mapped), kRegionSize) == expected;
  munmap(mapped, kRegionSize);
  return same;
}

/// Reads "--ready-fd N" from the front of the arguments (removing it); -1 when absent.
inline int takeReadyFd(int* argc, char*** argv) {
  if (*argc >= 3 && std::strcmp((*argv)[1], "--ready-fd") == 0) {
    const int fd = std::atoi((*argv)[2]);
    (*argv)[2] = (*argv)[0];
    *argv += 2;
    *argc -= 2;
    return fd;
  }
  return -1;
}

/// Writes "ready\n" to `fd` (unless -1) and closes it: the server listens and answers from now on.
inline void announceReady(int fd) {
  if (fd < 0) return;
  if (write(fd, "ready\n", 6) != 6) std::perror("ready");
  close(fd);
}

/// One connection to a peer's echo server. Every call checks its answer and returns false when it is wrong or
/// the call failed, after saying why on standard error.
class Client {
 public:
  virtual ~Client() = default;
  /// Sends kNumber and kText and checks that they come back.
  virtual bool echo() = 0;
  /// The same, to the handler that sleeps kSlowMicroseconds first.
  virtual bool slowEcho() = 0;
  /// Asks for the kReplyBytes bytes in the reply and checks them with isReply.
  virtual bool bytes() = 0;
  /// Asks for the region's descriptor and checks it with isRegion; false, saying so, where the peer cannot
  /// pass descriptors.
  virtual bool memory() = 0;
};

/// Connects to the server at an address; null after a message when it cannot.
using Connect = std::function<std::unique_ptr<Client>(const std::string& address)>;

/// The median and the 99th percentile of `micros`, which it sorts.
inline std::pair<double, double> percentiles(std::vector<double>* micros) {
  std::sort(micros->begin(), micros->end());
  const size_t count = micros->size();
  return {(*micros)[count / 2], (*micros)[std::min(count - 1, count * 99 / 100)]};
}

/// Times `count` calls one by one, after a few untimed ones.
inline std::vector<double> timeCalls(const char* program, long count, const std::function<bool()>& call) {
  for (int i = 0; i < 10; ++i)
    if (!call()) fail(program, "a call failed");
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) fail(program, "a call failed");
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return micros;
}

// In a child of the load: connects, says so, waits for the gate to open, calls for `seconds` and writes its
// count of calls and the time they took to `results`. Exit status 0 when every call succeeded.
inline int loadChild(const char* program, const Connect& connect, const std::string& address, bool slow,
                     double seconds, int ready, int gate, int results) {
  const std::unique_ptr<Client> client = connect(address);
  if (client == nullptr) return 1;
  const auto call = [&] { return slow ? client->slowEcho() : client->echo(); };
  if (!call()) return 1;
  char signal = 'r';
  if (write(ready, &signal, 1) != 1) return 1;
  close(ready);
  if (read(gate, &signal, 1) != 0) return 1;
  long calls = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  auto now = start;
  for (; now < end; now = std::chrono::steady_clock::now(), ++calls) {
    if (!call()) {
      std::fprintf(stderr, "%s: a call failed under load\n", program);
      return 1;
    }
  }
  const double result[2] = {static_cast<double>(calls), std::chrono::duration<double>(now - start).count()};
  return write(results, result, sizeof result) == sizeof result ? 0 : 1;
}

/// Calls per second from `processes` processes at once, each with its own connection, all started together.
inline double load(const char* program, const Connect& connect, const std::string& address, int processes,
                   double seconds, bool slow) {
  int ready[2], gate[2], results[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(gate, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0)
    fail(program, "no pipes");
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t child = fork();
    if (child < 0) fail(program, "cannot fork");
    if (child == 0) {
      close(ready[0]);
      close(gate[1]);
      close(results[0]);
      _exit(loadChild(program, connect, address, slow, seconds, ready[1], gate[0], results[1]));
    }
    children.push_back(child);
  }
  close(ready[1]);
  close(gate[0]);
  close(results[1]);
  // Every child connected and made a call before the gate opens; a child that fails closes its end early.
  int connected = 0;
  char signal;
  while (connected < processes && read(ready[0], &signal, 1) == 1) ++connected;
  close(gate[1]);
  double rate = 0;
  double result[2];
  int reported = 0;
  while (read(results[0], result, sizeof result) == sizeof result) {
    rate += result[0] / result[1];
    ++reported;
  }
  bool failed = connected != processes || reported != processes;
  for (const pid_t child : children) {
    int status;
    failed |= waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  if (failed) fail(program, "a client of the load failed");
  return rate;
}

/// The whole main of a peer's client (see the top of this file).
inline int clientMain(int argc, char* argv[], const Connect& connect) {
  const char* program = argv[0];
  const std::string mode = argc >= 3 ? argv[2] : "";
  const bool timed = (mode == "latency" || mode == "bytes" || mode == "memory") && argc == 4;
  const bool loaded = mode == "load" && argc == 6;
  if (!timed && !loaded && !(mode == "once" && argc == 3)) {
    std::fprintf(stderr,
                 "usage: %s ADDRESS latency|bytes|memory CALLS\n"
                 "       %s ADDRESS load PROCESSES SECONDS slow|plain\n"
                 "       %s ADDRESS once\n",
                 program, program, program);
    return 2;
  }
  const std::string address = argv[1];
  if (loaded) {
    const int processes = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    if (processes < 1 || seconds <= 0) fail(program, "bad load");
    const double rate =
        load(program, connect, address, processes, seconds, std::strcmp(argv[5], "slow") == 0);
    std::printf("{\"calls_per_second\": %.0f}\n", rate);
    return 0;
  }
  const std::unique_ptr<Client> client = connect(address);
  if (client == nullptr) return 1;
  if (mode == "once") return client->echo() ? 0 : 1;
  const long count = std::atol(argv[3]);
  if (count < 1) fail(program, "bad count");
  Client* const target = client.get();
  std::function<bool()> call = [target] { return target->echo(); };
  if (mode == "bytes") call = [target] { return target->bytes(); };
  if (mode == "memory") call = [target] { return target->memory(); };
  std::vector<double> micros = timeCalls(program, count, call);
  const auto [median, p99] = percentiles(&micros);
  std::printf("{\"median_us\": %.2f, \"p99_us\": %.2f}\n", median, p99);
  return 0;
}

}  // namespace peers
