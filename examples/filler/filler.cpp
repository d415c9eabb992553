// tessil-filler [--ready-fd N]: the service "filler", which fills shared memory for its clients and reports
// its progress to them on the way (filler.h says how to call it). Its handler keeps the reply and leaves the
// fill to a thread of the service's own, which sends the reply once the region is filled.
#include "filler.h"

#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "tessil/service/host_program.h"

namespace {

// A region of `size` bytes filled with filler::byteAt, as a descriptor.
tessil::Status fillRegion(int32_t size, const tessil::sp<tessil::IQuarn>& progress,
                          tessil::UniqueFd* region) {
  tessil::UniqueFd memory(memfd_create("filler", MFD_CLOEXEC));
  if (!memory.valid() || ftruncate(memory.get(), size) != 0) return tessil::STATUS_NO_MEMORY;
  void* mapped = mmap(nullptr, static_cast<size_t>(size), PROT_WRITE, MAP_SHARED, memory.get(), 0);
  if (mapped == MAP_FAILED) return tessil::STATUS_NO_MEMORY;
  auto* bytes = static_cast<uint8_t*>(mapped);
  tessil::Status status = tessil::STATUS_OK;
  for (int32_t quarter = 1; quarter <= 4 && status == tessil::STATUS_OK; ++quarter) {
    const int64_t from = int64_t{size} * (quarter - 1) / 4;
    const int64_t until = int64_t{size} * quarter / 4;
    for (int64_t offset = from; offset < until; ++offset) bytes[offset] = filler::byteAt(offset);
    // The client is called back while its own call waits for the reply: its progress object is served on
    // one of its serving threads.
    tessil::Parcel report, answer;
    status = report.writeInterfaceToken(filler::kProgressDescriptor);
    if (status == tessil::STATUS_OK) status = report.writeInt32(quarter * 25);
    if (status == tessil::STATUS_OK) status = progress->sendTransaction(filler::PROGRESS, report, &answer, 0);
  }
  munmap(mapped, static_cast<size_t>(size));
  if (status == tessil::STATUS_OK) *region = std::move(memory);
  return status;
}

// A fill asked for: the reply kept from its transaction, and what to fill.
struct Fill {
  tessil::DeferredReply reply;
  tessil::sp<tessil::IQuarn> progress;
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
      tessil::UniqueFd region;
      tessil::Status status = fillRegion(fill->size, fill->progress, &region);
      tessil::Parcel reply;
      if (status == tessil::STATUS_OK) status = reply.writeFileDescriptor(std::move(region));
      // It fails only for a reply sent already, or for none kept (a one-way call).
      (void)fill->reply.send(status, std::move(reply));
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

// Checks the request, keeps its reply and queues the fill. A bad request is answered at once, with the status
// returned.
tessil::Status startFill(FillThread& fills, tessil::TransactionContext& context, uint32_t code,
                         const tessil::Parcel& request) {
  if (code != filler::FILL) return tessil::STATUS_UNKNOWN_TRANSACTION;
  if (!request.enforceInterface(filler::kDescriptor)) return tessil::STATUS_BAD_INTERFACE;
  Fill fill;
  if (request.readStrongQuarn(&fill.progress) != tessil::STATUS_OK || fill.progress == nullptr ||
      request.readInt32(&fill.size) != tessil::STATUS_OK || fill.size < 1 || fill.size > filler::kMaxSize) {
    return tessil::STATUS_BAD_VALUE;
  }
  fill.reply = context.deferReply();
  fills.queue(std::move(fill));
  return tessil::STATUS_OK;
}

}  // namespace

int main(int argc, char* argv[]) {
  return tessil::runHostProgram(
      argc, argv,
      {.name = "tessil-filler",
       .addServices = [](tessil::ServiceHost& host, std::span<char* const>, std::string*) -> tessil::Status {
         auto fills = std::make_shared<FillThread>();
         return host.addService(
             tessil::String16("filler"),
             tessil::sp<tessil::LocalService>::make(
                 filler::kDescriptor,
                 [fills](tessil::TransactionContext& context, uint32_t code, const tessil::Parcel& request,
                         tessil::Parcel*) { return startFill(*fills, context, code, request); }));
       }});
}
