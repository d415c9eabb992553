#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/parcel/iquarn.h"
#include "tessil/parcel/parcel.h"

namespace tessil {

class RuntimeCore;

/// What lets a process serve objects and pass them between processes: one per process, bound to one service
/// manager.
///
/// The process has one id at the manager, that of the runtime's connection to it, for the names it registers
/// and the objects it passes alike; a reference to an object of this process, however it comes back, gives
/// the object itself. The runtime serves the connections that the manager brokers to the process: two threads
/// take turns at reading them (the one that reads a call runs it while the other stands by, and takes over
/// the reading if the call runs long), and a pool of serving threads runs the other transactions, so that
/// calls to different objects, or from different callers, run at once (up to the pool's size, and one more),
/// while one-way transactions to one object run one after another in the order they were sent. A handler gets
/// the transaction's context: its caller's pid, uid and gid and its flags, and it may keep the reply and send
/// it later from any thread.
///
/// A pool whose every thread waits (for a call that needs another of them, say) serves nothing more until one
/// returns: give the pool more threads than the calls that may wait on each other at once, or keep the reply
/// (TransactionContext::deferReply) instead of waiting in the handler.
///
/// When the manager goes away the runtime connects again, registers every name anew and gets a new id;
/// references minted under the old id to this process's objects still resolve here, but other processes
/// that held them may find them dead.
class ProcessRuntime final : public RefBase {
 public:
  /// The serving threads of a runtime started without options; enough for services whose handlers are
  /// short or wait on a few others.
  static constexpr size_t kDefaultThreads = 16;

  struct Options {
    /// Transactions that may run at once on the serving threads; the thread that reads a call may run one
    /// more.
    size_t threads = kDefaultThreads;
  };

  /// Starts the process's runtime, bound to the manager at `address` (after checking that the folder and the
  /// process that answers there are this user's). STATUS_ALREADY_EXISTS while the process has one already.
  [[nodiscard]] static Status start(const std::string& address, const Options& options,
                                    sp<ProcessRuntime>* runtime);
  /// The process's runtime while it has one; null otherwise.
  static sp<ProcessRuntime> current();
  /// The process's runtime, started with the default options at the platform's address
  /// (serviceManagerAddress()) when there is none; one started so lives until the process exits.
  [[nodiscard]] static Status obtain(sp<ProcessRuntime>* runtime);
  /// Stops serving, ending its threads after the handlers that run; the process may then start another.
  /// Called by the destructor. Not from a handler.
  void stop();
  ~ProcessRuntime() override;

  /// Where its manager is.
  const std::string& address() const;
  /// Registers `service` under `name` and waits for the manager's answer: STATUS_ALREADY_EXISTS while
  /// another process holds the name, STATUS_BAD_VALUE for a null service or an empty or too long name,
  /// STATUS_DEAD_OBJECT when the manager went away meanwhile. Once held, a name is asked for again from every
  /// manager that answers at the address, and from the same one when another process held it.
  [[nodiscard]] Status addService(const String16& name, const sp<IQuarn>& service);
  /// This process's id at its manager; 0 while the manager has not given one.
  uint64_t ownProcess() const;

  /// For the IPC layer: the core that does the work.
  RuntimeCore& core() { return *core_; }

 private:
  explicit ProcessRuntime(std::unique_ptr<RuntimeCore> core);

  std::unique_ptr<RuntimeCore> core_;
};

/// Resolves the references of received parcels through the process's runtime (ProcessRuntime::obtain);
/// every parcel that the IPC layer receives holds it.
sp<ObjectResolver> processObjectResolver();

}  // namespace tessil
