// tessil-filler [--ready-fd N]: the service "filler" of filler.tsi, which fills shared memory for its clients
// and reports its progress to them on the way. Its fill method keeps the reply and leaves the fill to a
// thread of the service's own, which sends the reply once the region is filled.
#include "filler.h"

#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "filler_interface.h"
#include "tessil/service/host_program.h"

namespace {

using tessil::example::IFillerService;
using tessil::example::IProgressProxy;

// A region of `size` bytes filled with filler::byteAt, as a descriptor.
tessil::Result<tessil::UniqueFd> fillRegion(int32_t size, const IProgressProxy& progress) {
  tessil::UniqueFd memory(memfd_create("filler", MFD_CLOEXEC));
  if (!memory.valid() || ftruncate(memory.get(), size) != 0) return tessil::STATUS_NO_MEMORY;
  void* mapped = mmap(nullptr, static_cast<size_t>(size), PROT_WRITE, MAP_SHARED, memory.get(), 0);
  if (mapped == MAP_FAILED) return tessil::STATUS_NO_MEMORY;
  auto* bytes = static_cast<uint8_t*>(mapped);
  tessil::Result<void> told;
  for (int32_t quarter = 1; quarter <= 4 && told.ok(); ++quarter) {
    const int64_t from = int64_t{size} * (quarter - 1) / 4;
    const int64_t until = int64_t{size} * quarter / 4;
    for (int64_t offset = from; offset < until; ++offset) bytes[offset] = filler::byteAt(offset);
    // The client is called back while its own call waits for the reply: its progress object is served on
    // one of its serving threads.
    told = progress.progress(quarter * 25);
  }
  munmap(mapped, static_cast<size_t>(size));
  if (!told.ok()) return told.error();
  return memory;
}

// A fill asked for: the reply kept from its transaction, and what to fill.
struct Fill {
  tessil::DeferredReply reply;
  IProgressProxy progress;
  int32_t size = 0;
};

// The service's own thread, which runs the fills one after another. A fill calls its client back and waits
// for it: run in the handler, it would hold one of the process's serving threads all along, and a pool full
// of such handlers would serve nothing else. Destroyed with the service: it ends after the fill under way,
// and the fills still queued then answer their callers with STATUS_DEAD_OBJECT as their kept replies are
// dropped.
class FillThread {
 public:
  FillThread() : thread_([this] { run(); }) {}
  ~FillThread() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
  }

  void queue(Fill fill) {
    {
      std::lock_guard guard(lock_);
      fills_.push_back(std::move(fill));
    }
    queued_.notify_one();
  }

 private:
  void run() {
    // No lock is held while a fill calls its client.
    while (std::optional<Fill> fill = next()) {
      // It fails only for a reply sent already, or for none kept (a one-way call).
      (void)IFillerService::replyFill(fill->reply, fillRegion(fill->size, fill->progress));
    }
  }

  // The next fill; none once the thread is to stop.
  std::optional<Fill> next() {
    std::unique_lock guard(lock_);
    queued_.wait(guard, [this] { return stopping_ || !fills_.empty(); });
    if (stopping_) return std::nullopt;
    Fill fill = std::move(fills_.front());
    fills_.pop_front();
    return fill;
  }

  std::mutex lock_;
  std::condition_variable queued_;
  std::deque<Fill> fills_;
  bool stopping_ = false;
  // Last, so that it starts once the rest is ready.
  std::thread thread_;
};

class Filler : public IFillerService {
 public:
  // A bad size is answered at once; otherwise the reply is kept and the fill queued.
  tessil::Result<tessil::UniqueFd> fill(tessil::TransactionContext& context, IProgressProxy progress,
                                        int32_t size) override {
    if (size < 1 || size > tessil::example::MAX_SIZE) return tessil::STATUS_BAD_VALUE;
    fills_.queue(Fill{context.deferReply(), std::move(progress), size});
    // What a method returns once it has kept its reply is dropped.
    return tessil::UniqueFd();
  }

 private:
  FillThread fills_;
};

}  // namespace

int main(int argc, char* argv[]) {
  return tessil::runHostProgram(
      argc, argv,
      {.name = "tessil-filler",
       .addServices = [](tessil::ServiceHost& host, std::span<char* const>, std::string*) -> tessil::Status {
         return host.addService(tessil::String16("filler"), tessil::sp<Filler>::make());
       }});
}
