/*
 * Implements services that live in this process and calls made to them from within it.
 * LocalService answers the descriptor query itself and hands every other code to its handler.
 * sendTransaction runs that handler on the calling thread. When a handler keeps its reply, it gets
 * a sink writing into a LocalReply shared with the caller, who waits on its condition variable
 * until the reply arrives or the transaction deadline passes.
 */
#include "tessil/ipc/quarn.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "tessil/ipc/transaction_deadline.h"

namespace tessil {

namespace {

// Where the reply of a call within this process goes when its handler keeps it: the caller waits here.
struct LocalReply {
  std::mutex lock;
  std::condition_variable sent;
  bool done = false;
  Status status = STATUS_OK;
  Parcel reply;
};

// The sink and the waiting caller share the LocalReply through shared_ptr, so a sink that sends
// after the caller has given up still writes to live memory.
class LocalReplySink : public ReplySink {
 public:
  explicit LocalReplySink(std::shared_ptr<LocalReply> shared) : shared_(std::move(shared)) {}
  void send(Status status, Parcel reply) override {
    // done is set and the waiter notified under the lock, so the caller's check of done and its
    // wait cannot miss the send.
    std::lock_guard guard(shared_->lock);
    shared_->status = status;
    shared_->reply = std::move(reply);
    shared_->done = true;
    shared_->sent.notify_all();
  }

 private:
  std::shared_ptr<LocalReply> shared_;
};

class LocalContext : public TransactionContext {
 public:
  LocalContext(uint32_t flags, std::shared_ptr<LocalReply> shared)
      : TransactionContext(thisProcessAsCaller(), flags), shared_(std::move(shared)) {}

 protected:
  // Every sink this context makes writes to the same LocalReply that sendTransaction waits on.
  std::unique_ptr<ReplySink> makeReplySink() override { return std::make_unique<LocalReplySink>(shared_); }

 private:
  std::shared_ptr<LocalReply> shared_;
};

}  // namespace

CallerIdentity thisProcessAsCaller() {
  return {static_cast<int32_t>(::getpid()), static_cast<uint32_t>(::getuid()),
          static_cast<uint32_t>(::getgid())};
}

// The plain handler is wrapped to ignore the context, so both constructors store the same kind of
// handler.
LocalService::LocalService(String16 descriptor, TransactionHandler handler)
    : descriptor_(std::move(descriptor)),
      handler_([plain = std::move(handler)](TransactionContext&, uint32_t code, const Parcel& request,
                                            Parcel* reply) { return plain(code, request, reply); }) {}

Status LocalService::handleTransaction(TransactionContext& context, uint32_t code, const Parcel& request,
                                       Parcel* reply) {
  // The descriptor query is answered before the handler is reached, so no handler ever sees that
  // code.
  if (code == DESCRIPTOR_QUERY_CODE) return reply->writeString16(descriptor_);
  // The request is rewound so the handler always reads from the start, whatever position the
  // caller left it at.
  request.setDataPosition(0);
  return handler_(context, code, request, reply);
}

Status LocalService::sendTransaction(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) {
  Parcel discarded;
  const bool oneWay = (flags & FLAG_ONE_WAY) != 0;
  // One-way calls and calls with no reply parcel write into a local parcel that is then dropped,
  // so a handler can always write to its reply.
  Parcel* target = reply != nullptr && !oneWay ? reply : &discarded;
  auto shared = std::make_shared<LocalReply>();
  LocalContext context(flags, shared);
  const Status status = handleTransaction(context, code, request, target);
  // Without a kept reply, the handler's status and whatever it wrote into target are the result.
  if (!context.replyDeferred()) return status;
  const Deadline deadline = transactionDeadline();
  std::unique_lock guard(shared->lock);
  // The loop absorbs spurious wakeups. On a timeout, done is checked once more, since the reply
  // may have landed just at the deadline.
  while (!shared->done) {
    if (shared->sent.wait_until(guard, deadline.timePoint()) == std::cv_status::timeout && !shared->done) {
      return STATUS_TIMED_OUT;
    }
  }
  *target = std::move(shared->reply);
  return shared->status;
}

}  // namespace tessil
