// Calls between objects of two processes, measured in one client process against the services of object_host:
//   echo       a plain call to bench.echo with a small request (an int32 and a short string);
//   callback   a call to bench.caller passing a local object that the service calls back before it replies
//              (one object for every call, so it is exported once);
//   bytes      bench.region's bytes copied into the reply (the largest byte array a parcel carries, just
//              under 1 MiB), read out of the reply and summed;
//   descriptor bench.region's descriptor in the reply, the whole 1 MiB mapped and summed, then unmapped;
//   typed      the echo as the typed interface tessil.bench.IEcho, written by hand (bench.typed_echo);
//   generated  the same call through the generated proxy to the generated service (bench.generated_echo).
// Each batch makes CALLS calls of the echoes and the callback and TRANSFERS of the 1 MiB kinds, kind after
// kind, the echo and the callback call by call in turns and so the two typed ones, so that a change in the
// machine's load touches them alike; the sums are checked. Prints, for each kind in the order above, one line
// of JSON with the median, minimum and maximum over BATCHES batches of the mean time of one call in
// microseconds; then, for each pair that takes turns, the median, minimum and maximum over the batches of the
// ratio of the second kind's median call to the first's ("callback/echo", "generated/typed"). The typed kinds
// and their ratio are left out where the platform has no typed interfaces.
//
//   object_round_trip CALLS TRANSFERS BATCHES

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "object_bench.h"
#include "tessil/quarn.h"
#ifdef TESSIL_BENCH_TYPED_ECHO
#include "typed_echo.h"
#endif

using namespace tessil;

namespace {

constexpr long long kPatienceMilliseconds = 10'000;

// Reads every byte, 8 at a time (a sum of single bytes would cost more than the transfer it follows).
uint64_t sum(const uint8_t* bytes, size_t size) {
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

uint64_t expectedSum(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = object_bench::byteAt(i);
  return sum(bytes.data(), size);
}

// The request of `dovel call echo 1 i32 5 s16 hello`, echoed and checked.
Status callEcho(const sp<IQuarn>& echo) {
  static const String16 hello("hello");
  Parcel request, reply;
  (void)request.writeInt32(5);
  (void)request.writeString16(hello);
  Status status = echo->sendTransaction(1, request, &reply, 0);
  if (status == STATUS_OK && (reply.readInt32() != 5 || reply.readString16() != hello))
    status = STATUS_BAD_VALUE;
  return status;
}

Status callWithCallback(const sp<IQuarn>& caller, const sp<IQuarn>& callback) {
  Parcel request, reply;
  (void)request.writeStrongQuarn(callback);
  return caller->sendTransaction(object_bench::CALL_BACK, request, &reply, 0);
}

Status readBytes(const sp<IQuarn>& region, std::vector<uint8_t>* bytes, uint64_t* total) {
  Parcel request, reply;
  Status status = region->sendTransaction(object_bench::REGION_BYTES, request, &reply, 0);
  if (status == STATUS_OK) status = reply.readByteArray(bytes);
  if (status == STATUS_OK) *total = sum(bytes->data(), bytes->size());
  return status;
}

Status readDescriptor(const sp<IQuarn>& region, uint64_t* total) {
  Parcel request, reply;
  Status status = region->sendTransaction(object_bench::REGION_DESCRIPTOR, request, &reply, 0);
  UniqueFd memory;
  if (status == STATUS_OK) status = reply.readFileDescriptor(&memory);
  if (status != STATUS_OK) return status;
  // A region shorter than its mapping would fault on the first page past its end.
  struct stat facts;
  if (fstat(memory.get(), &facts) != 0 || facts.st_size < static_cast<off_t>(object_bench::kRegionSize))
    return STATUS_BAD_VALUE;
  void* mapped = mmap(nullptr, object_bench::kRegionSize, PROT_READ, MAP_SHARED, memory.get(), 0);
  if (mapped == MAP_FAILED) return STATUS_NO_MEMORY;
  *total = sum(static_cast<const uint8_t*>(mapped), object_bench::kRegionSize);
  munmap(mapped, object_bench::kRegionSize);
  return STATUS_OK;
}

struct Kind {
  const char* name;
  long calls;
  std::function<Status()> call;
  std::vector<double> means;
  // Whether it takes turns, call by call, with the kinds next to it that do.
  bool alternates = false;
  // The time of each call of the batch when it alternates (else of the whole batch), and each batch's median
  // call.
  std::vector<double> callTimes = {};
  std::vector<double> medians = {};
};

}  // namespace

int main(int argc, char* argv[]) {
  const long calls = argc == 4 ? std::atol(argv[1]) : 0;
  const long transfers = argc == 4 ? std::atol(argv[2]) : 0;
  const int batches = argc == 4 ? std::atoi(argv[3]) : 0;
  if (calls < 1 || transfers < 1 || batches < 1) {
    std::fprintf(stderr, "usage: object_round_trip CALLS TRANSFERS BATCHES\n");
    return 2;
  }
  const sp<IServiceDirectory> manager = defaultServiceManager();
  if (manager == nullptr) {
    std::fprintf(stderr, "object_round_trip: no service manager\n");
    return 1;
  }
  sp<IQuarn> echo, caller, region;
  Status status = manager->waitForService(String16(object_bench::kEcho), kPatienceMilliseconds, &echo);
  if (status == STATUS_OK)
    status = manager->waitForService(String16(object_bench::kCaller), kPatienceMilliseconds, &caller);
  if (status == STATUS_OK)
    status = manager->waitForService(String16(object_bench::kRegion), kPatienceMilliseconds, &region);
#ifdef TESSIL_BENCH_TYPED_ECHO
  sp<IQuarn> handWritten, generated;
  if (status == STATUS_OK)
    status = manager->waitForService(String16(typed_echo::kHandWritten), kPatienceMilliseconds, &handWritten);
  if (status == STATUS_OK)
    status = manager->waitForService(String16(typed_echo::kGenerated), kPatienceMilliseconds, &generated);
  const bench::IEchoProxy generatedProxy(generated);
#endif
  if (status != STATUS_OK) {
    std::fprintf(stderr, "object_round_trip: %s\n", statusDescription(status));
    return 1;
  }

  // Counted on the thread that serves this process's objects.
  std::atomic<long> callbacks = 0;
  const sp<IQuarn> callback = sp<LocalService>::make(String16("tessil.bench.ICallback"),
                                                     [&callbacks](uint32_t, const Parcel&, Parcel*) {
                                                       ++callbacks;
                                                       return STATUS_OK;
                                                     });
  std::vector<uint8_t> bytes;
  const uint64_t bytesSum = expectedSum(object_bench::kParcelBytes);
  const uint64_t regionSum = expectedSum(object_bench::kRegionSize);
  uint64_t total = 0;
  Kind kinds[] = {
      {"echo", calls, [&] { return callEcho(echo); }, {}, true},
      {"callback", calls, [&] { return callWithCallback(caller, callback); }, {}, true},
      {"bytes",
       transfers,
       [&] {
         const Status read = readBytes(region, &bytes, &total);
         return read == STATUS_OK && total != bytesSum ? STATUS_BAD_VALUE : read;
       },
       {}},
      {"descriptor",
       transfers,
       [&] {
         const Status read = readDescriptor(region, &total);
         return read == STATUS_OK && total != regionSum ? STATUS_BAD_VALUE : read;
       },
       {}},
#ifdef TESSIL_BENCH_TYPED_ECHO
      {"typed", calls, [&] { return typed_echo::callHandWritten(handWritten); }, {}, true},
      {"generated", calls, [&] { return typed_echo::callGenerated(generatedProxy); }, {}, true},
#endif
  };
  // One call of each kind before the clock starts: the connection to the host, the export of the callback
  // and the thread that serves it are made once, and are not what is measured. Kinds next to each other that
  // alternate take turns call by call, each call timed, so that the machine's load touches them alike.
  for (int batch = -1; batch < batches; ++batch) {
    for (size_t first = 0; first < std::size(kinds);) {
      size_t end = first + 1;
      while (kinds[first].alternates && end < std::size(kinds) && kinds[end].alternates) ++end;
      const long count = batch < 0 ? 1 : kinds[first].calls;
      for (size_t at = first; at < end; ++at) kinds[at].callTimes.clear();
      // A kind on its own makes all its calls in a row, timed together.
      const bool alternating = end - first > 1;
      const long turns = alternating ? count : 1, inARow = alternating ? 1 : count;
      for (long turn = 0; turn < turns; ++turn) {
        for (size_t at = first; at < end; ++at) {
          Kind& kind = kinds[at];
          const auto start = std::chrono::steady_clock::now();
          for (long j = 0; j < inARow && status == STATUS_OK; ++j) status = kind.call();
          if (status != STATUS_OK) {
            std::fprintf(stderr, "object_round_trip: %s: %s\n", kind.name, statusDescription(status));
            return 1;
          }
          kind.callTimes.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
      }
      for (size_t at = first; at < end && batch >= 0; ++at) {
        std::vector<double>& times = kinds[at].callTimes;
        double spent = 0;
        for (double time : times) spent += time;
        kinds[at].means.push_back(spent / count);
        std::sort(times.begin(), times.end());
        kinds[at].medians.push_back(times[times.size() / 2]);
      }
      first = end;
    }
  }
  if (callbacks != calls * batches + 1) {
    std::fprintf(stderr, "object_round_trip: %ld callbacks for %ld calls\n", callbacks.load(),
                 calls * batches + 1);
    return 1;
  }
  for (Kind& kind : kinds) {
    std::sort(kind.means.begin(), kind.means.end());
    std::printf("{\"what\": \"%s\", \"median_us\": %.2f, \"min_us\": %.2f, \"max_us\": %.2f}\n", kind.name,
                kind.means[kind.means.size() / 2], kind.means.front(), kind.means.back());
  }
  // Each batch's ratio of the median calls of a pair that takes turns: a call that the machine holds up for
  // milliseconds (a shared machine does) moves a batch's mean by several percent, and the median not at all.
  for (size_t first = 0; first + 1 < std::size(kinds); ++first) {
    const Kind &one = kinds[first], &other = kinds[first + 1];
    if (!one.alternates || !other.alternates) continue;
    std::vector<double> ratios;
    for (size_t batch = 0; batch < one.medians.size(); ++batch)
      ratios.push_back(other.medians[batch] / one.medians[batch]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("{\"what\": \"%s/%s\", \"median_x\": %.3f, \"min_x\": %.3f, \"max_x\": %.3f}\n", other.name,
                one.name, ratios[ratios.size() / 2], ratios.front(), ratios.back());
    ++first;
  }
  return 0;
}
