/*
 * Google Benchmark microbenchmarks of the library within one process: writing and reading a
 * typical request parcel, printing a parcel, converting a string from UTF-8 and narrowing it to
 * ASCII, a transaction and a descriptor query on a LocalService, and, with TESSIL_BENCH_TYPED_ECHO
 * defined, the typed echo from typed_echo.h in its hand-written and generated forms. Fixtures are
 * built before each timed loop, and results go to DoNotOptimize so the measured work is kept.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "tessil/quarn.h"
#include "tessil/text.h"
#include "tool/commands.h"
#ifdef TESSIL_BENCH_TYPED_ECHO
#include "typed_echo.h"
#endif

namespace {

using tessil::Parcel;
using tessil::String16;

const char kText[] = "tessil.sample.IEcho/h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac \xf0\x9f\x98\x80";

// Writes the interface token, the int32 5, the string "hello" and a null strong reference;
// ParcelReadRequest reads them back in this order.
void writeTypicalRequest(Parcel& parcel) {
  parcel.writeInterfaceToken(String16("tessil.sample.IEcho"));
  parcel.writeInt32(5);
  parcel.writeString16(String16("hello"));
  parcel.writeNullStrongQuarn();
}

void ParcelWriteRequest(benchmark::State& state) {
  for (auto _ : state) {
    // The parcel is constructed inside the loop, so its allocation is timed with each write.
    Parcel parcel;
    writeTypicalRequest(parcel);
    benchmark::DoNotOptimize(parcel.data());
  }
}
BENCHMARK(ParcelWriteRequest);

void ParcelReadRequest(benchmark::State& state) {
  Parcel parcel;
  writeTypicalRequest(parcel);
  for (auto _ : state) {
    // Rewinding to 0 lets one parcel, written once, be read on every iteration, so only the reads
    // are timed; the token is read back as a plain String16.
    parcel.setDataPosition(0);
    benchmark::DoNotOptimize(parcel.readString16());
    benchmark::DoNotOptimize(parcel.readInt32());
    benchmark::DoNotOptimize(parcel.readString16());
    benchmark::DoNotOptimize(parcel.readNullStrongQuarn());
  }
}
BENCHMARK(ParcelReadRequest);

void ParcelPrint(benchmark::State& state) {
  // range(0) is the parcel's size in bytes, 64 or 4096 from the Arg calls; SetBytesProcessed turns
  // the time per run into throughput over that many bytes.
  std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  Parcel parcel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  for (auto _ : state) {
    tessil::StringTextOutput stream;
    parcel.print(stream, 0);
    benchmark::DoNotOptimize(stream.text().data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ParcelPrint)->Arg(64)->Arg(4096);

void Utf8ToUtf16(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(String16(kText));
  // sizeof kText - 1 leaves the terminating NUL out of the byte count.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof kText - 1));
}
BENCHMARK(Utf8ToUtf16);

void NarrowToAscii(benchmark::State& state) {
  // The conversion to String16 is done once, so only narrowToAscii is timed.
  const String16 text(kText);
  for (auto _ : state) benchmark::DoNotOptimize(narrowToAscii(text));
}
BENCHMARK(NarrowToAscii);

void InProcessTransaction(benchmark::State& state) {
  auto echo = tessil::sp<tessil::LocalService>::make(
      String16("tessil.sample.IEcho"), [](uint32_t, const Parcel& request, Parcel* reply) {
        return reply->writePadded(request.data(), request.dataSize());
      });
  Parcel request;
  writeTypicalRequest(request);
  for (auto _ : state) {
    Parcel reply;
    // Code 1, flags 0; a fresh reply each iteration keeps the echoed bytes from piling up across
    // calls.
    benchmark::DoNotOptimize(echo->sendTransaction(1, request, &reply, 0));
  }
}
BENCHMARK(InProcessTransaction);

void InProcessDescriptorQuery(benchmark::State& state) {
  auto service = tessil::sp<tessil::LocalService>::make(
      String16("tessil.sample.IEcho"), [](uint32_t, const Parcel&, Parcel*) { return tessil::STATUS_OK; });
  // The handler writes nothing and returns STATUS_OK for any code; only fetchInterfaceDescriptor
  // is in the loop.
  for (auto _ : state) benchmark::DoNotOptimize(fetchInterfaceDescriptor(service));
}
BENCHMARK(InProcessDescriptorQuery);

#ifdef TESSIL_BENCH_TYPED_ECHO
using MakeService = tessil::sp<tessil::IQuarn> (*)();

// The service's side of the typed echo alone: the request read, the handler, the reply written.
void TypedEchoDispatch(benchmark::State& state, MakeService make) {
  const tessil::sp<tessil::IQuarn> service = make();
  Parcel request;
  request.writeInterfaceToken(tessil::bench::IEchoProxy::descriptor());
  request.writeInt32(5);
  request.writeString16(String16("hello"));
  // The request is written once and reused, with the token from IEchoProxy::descriptor(), and
  // handleTransaction is called with this context directly.
  tessil::TransactionContext context(tessil::thisProcessAsCaller(), 0);
  for (auto _ : state) {
    Parcel reply;
    benchmark::DoNotOptimize(service->handleTransaction(context, 1, request, &reply));
  }
}
// The same function runs for both factories; BENCHMARK_CAPTURE registers it under the suffixes
// hand_written and generated.
BENCHMARK_CAPTURE(TypedEchoDispatch, hand_written, &typed_echo::makeHandWrittenService);
BENCHMARK_CAPTURE(TypedEchoDispatch, generated, &typed_echo::makeGeneratedService);

// The whole typed echo in one process: the request written, dispatched, and the reply read and checked.
void TypedEchoCallHandWritten(benchmark::State& state) {
  const tessil::sp<tessil::IQuarn> service = typed_echo::makeHandWrittenService();
  for (auto _ : state) benchmark::DoNotOptimize(typed_echo::callHandWritten(service));
}
BENCHMARK(TypedEchoCallHandWritten);

void TypedEchoCallGenerated(benchmark::State& state) {
  // The proxy is built once around the generated service, so each iteration is one call through it
  // plus callGenerated's check of the result.
  const tessil::bench::IEchoProxy proxy(typed_echo::makeGeneratedService());
  for (auto _ : state) benchmark::DoNotOptimize(typed_echo::callGenerated(proxy));
}
BENCHMARK(TypedEchoCallGenerated);
#endif

}  // namespace

BENCHMARK_MAIN();
