#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/parcel/parcel.h"

namespace tessil {

/// Transaction flag: send the request and do not wait for a reply.
constexpr uint32_t FLAG_ONE_WAY = 0x1;

/// What runs when the process of a remote object dies.
using DeathNotice = std::function<void()>;

/// Who made a transaction: the caller's process, user and group as the service manager saw its connection
/// when it brokered the one the call came over, as the kernel gives them for a connection made directly, or
/// this process's own for a call made within it.
struct CallerIdentity {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

/// Where a kept reply goes; the process runtime provides it.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  /// Sends the reply; called exactly once.
  virtual void send(Status status, Parcel reply) = 0;
};

/// The reply to a transaction, kept by its handler and sent later, from any thread, exactly once. Dropped
/// unsent, it answers STATUS_DEAD_OBJECT, so that no caller waits for a reply that will never come.
class DeferredReply {
 public:
  DeferredReply() = default;
  explicit DeferredReply(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  DeferredReply(DeferredReply&& other) noexcept = default;
  /// Answers the reply it held, if still unsent, with STATUS_DEAD_OBJECT first.
  DeferredReply& operator=(DeferredReply&& other) noexcept;
  ~DeferredReply();

  /// Whether it holds a reply still to be sent.
  bool pending() const { return sink_ != nullptr; }
  /// Sends the reply (its descriptors and objects go with it); STATUS_INVALID_OPERATION when it holds none,
  /// having been sent already.
  [[nodiscard]] Status send(Status status, Parcel reply);

 private:
  std::unique_ptr<ReplySink> sink_;
};

/// What a handler learns of the transaction it serves: who called, the transaction's flags, and a way to
/// keep the reply and send it later.
class TransactionContext {
 public:
  TransactionContext(const CallerIdentity& caller, uint32_t flags) : caller_(caller), flags_(flags) {}
  virtual ~TransactionContext() = default;
  TransactionContext(const TransactionContext&) = delete;
  TransactionContext& operator=(const TransactionContext&) = delete;

  const CallerIdentity& caller() const { return caller_; }
  uint32_t flags() const { return flags_; }
  /// Keeps the reply: what the handler then returns and writes into its reply parcel is dropped, and the
  /// caller waits until the DeferredReply is sent or dropped. Once per transaction; a second call, or one for
  /// a one-way transaction, gives an empty DeferredReply.
  [[nodiscard]] DeferredReply deferReply();
  /// Whether deferReply has kept the reply.
  bool replyDeferred() const { return deferred_; }

 protected:
  /// Where a kept reply goes; null when this context cannot keep one.
  virtual std::unique_ptr<ReplySink> makeReplySink() { return nullptr; }

 private:
  const CallerIdentity caller_;
  const uint32_t flags_;
  bool deferred_ = false;
};

/// A remote object: the handle through which a service is called.
class IQuarn : public RefBase {
 public:
  /// Sends the request to the object and, with flags 0, waits for the reply.
  [[nodiscard]] virtual Status sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                                               uint32_t flags) = 0;
  /// Serves a transaction that reached this process for this object, with what is known of it. By default it
  /// is sendTransaction(code, request, reply, context.flags()); a service that wants its caller or a deferred
  /// reply overrides this (LocalService does it for its handler).
  [[nodiscard]] virtual Status handleTransaction(TransactionContext& context, uint32_t code,
                                                 const Parcel& request, Parcel* reply) {
    return sendTransaction(code, request, reply, context.flags());
  }
  /// Asks for `notice` to run once, on one of this process's serving threads, when the process that owns this
  /// object dies or its connection ends; `link` names the request for cancelDeathNotice. STATUS_DEAD_OBJECT
  /// when it is gone already; STATUS_INVALID_OPERATION for an object of this process, which cannot die apart
  /// from it.
  [[nodiscard]] virtual Status notifyOnDeath(DeathNotice /*notice*/, uint64_t* /*link*/) {
    return STATUS_INVALID_OPERATION;
  }
  /// Withdraws a death notice: once this returns STATUS_OK it will not run. STATUS_NAME_NOT_FOUND when it
  /// has run, is running or was withdrawn.
  [[nodiscard]] virtual Status cancelDeathNotice(uint64_t /*link*/) { return STATUS_INVALID_OPERATION; }
};

}  // namespace tessil
