// tessil-test-client COMMAND SERVICE [N]: passes objects and descriptors to the test host's services for the
// end-to-end tests, printing one line per result. Commands:
//   callback SERVICE N  passes an object that answers code 1 with the int32 of its request plus 1000 to
//                       SERVICE (a caller or a middleman) with N; prints "answer A, names this process: yes"
//                       (or "no" when the reference that reached the caller named another process).
//   death SERVICE       asks for two notices of SERVICE's death, withdraws one, prints "linked"; once the
//                       other runs prints "notice" and what a call to SERVICE gives then.
//   kept SERVICE        gets an object from a keeper, calls it, has the keeper drop it, calls it again.
//   files SERVICE       passes a memory file to a files service and asks for one, then sends descriptors
//                       where they are refused, printing how many of them are left open; last it prints
//                       "waiting for SERVICE to go", and once SERVICE's process is gone sends it descriptors
//                       again.
//   stress SEED HOSTS   four threads call "echo", "caller" and "keeper" (test host kinds of those names),
//   pass
//                       them objects, are called back, ask for and withdraw death notices and drop
//                       references, each choice drawn from SEED; a call may also find its host gone (dead
//                       object) or late (timed out). After each batch of successful calls but the last it
//                       prints "round R" and goes on until SIGUSR1 says the host was started again (HOSTS - 1
//                       times); after the last it prints "calls done", waits for every notice not withdrawn
//                       to run once the host is gone, and prints "every notice ran once, no withdrawn one
//                       ran".
// Exit status 0 when every step could be taken, 1 otherwise (after "tessil-test-client: STEP: REASON" on
// standard error, or a line saying which notice ran or that none came), 2 for bad arguments.
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessil/base/system_call.h"
#include "tessil/ipc/process_runtime.h"
#include "tessil/quarn.h"
#include "tessil/text.h"

using namespace tessil;

namespace {

constexpr auto kPatience = std::chrono::minutes(1);

int fail(const char* step, Status status) {
  terr << "tessil-test-client: " << step << ": " << statusDescription(status) << endLine;
  return 1;
}

// Death notices run on the serving thread, which outlives main's stack.
struct Notices {
  std::mutex lock;
  std::condition_variable changed;
  bool kept = false;
  bool withdrawn = false;
};

// Links a notice that sets `flag` and wakes whoever waits on `notices`.
Status linkNotice(IQuarn& object, const std::shared_ptr<Notices>& notices, bool Notices::*flag,
                  uint64_t* link) {
  return object.notifyOnDeath(
      [notices, flag] {
        std::lock_guard guard(notices->lock);
        (*notices).*flag = true;
        notices->changed.notify_all();
      },
      link);
}

// Whether `flag` was set within the patience.
bool waitForNotice(const std::shared_ptr<Notices>& notices, bool Notices::*flag) {
  std::unique_lock guard(notices->lock);
  return notices->changed.wait_for(guard, kPatience, [&] { return (*notices).*flag; });
}

// Descriptors open in this process other than sockets: connections come and go with the runtime's own work
// (a call that finds its peer gone closes the connection), while every descriptor this program passes is a
// memory file.
int openDescriptors() {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(listing)) continue;
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) < 0 || strncmp(target, "socket:", 7) != 0) ++count;
  }
  closedir(listing);
  return count;
}

Status makeMemoryFile(std::string_view text, UniqueFd* file) {
  UniqueFd memory(memfd_create("tessil-test-client", MFD_CLOEXEC));
  if (!memory.valid()) return statusFromErrno(errno);
  if (pwrite(memory.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return STATUS_NO_MEMORY;
  *file = std::move(memory);
  return STATUS_OK;
}

// Writes `count` new memory files into `parcel`.
Status writeMemoryFiles(size_t count, Parcel* parcel) {
  Status status = STATUS_OK;
  for (size_t i = 0; i < count && status == STATUS_OK; ++i) {
    UniqueFd file;
    status = makeMemoryFile("x", &file);
    if (status == STATUS_OK) status = parcel->writeFileDescriptor(std::move(file));
  }
  return status;
}

int callback(IQuarn& service, int32_t number) {
  const sp<IQuarn> object = sp<LocalService>::make(
      String16("tessil.test.ICallback"), [](uint32_t code, const Parcel& request, Parcel* reply) -> Status {
        int32_t value = 0;
        if (code != 1 || request.readInt32(&value) != STATUS_OK) return STATUS_BAD_VALUE;
        return reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(value) + 1000u));
      });
  Parcel request, reply;
  Status status = request.writeStrongQuarn(object);
  if (status == STATUS_OK) status = request.writeInt32(number);
  if (status == STATUS_OK) status = service.sendTransaction(1, request, &reply, 0);
  int32_t answer = 0;
  uint64_t process = 0;
  if (status == STATUS_OK) status = reply.readInt32(&answer);
  if (status == STATUS_OK) status = reply.readUint64(&process);
  if (status != STATUS_OK) return fail("calling back", status);
  tout << "answer " << answer << ", names this process: "
       << (process == (ProcessRuntime::current() != nullptr ? ProcessRuntime::current()->ownProcess() : 0)
               ? "yes"
               : "no")
       << endLine;
  return 0;
}

int death(IQuarn& service) {
  auto notices = std::make_shared<Notices>();
  uint64_t kept = 0, withdrawn = 0;
  // The withdrawn notice is linked first: were it run anyway, it would run before the other, which ends the
  // wait.
  Status status = linkNotice(service, notices, &Notices::withdrawn, &withdrawn);
  if (status == STATUS_OK) status = linkNotice(service, notices, &Notices::kept, &kept);
  if (status == STATUS_OK) status = service.cancelDeathNotice(withdrawn);
  if (status != STATUS_OK) return fail("linking", status);
  tout << "linked" << endLine;
  flushStandardStreams();
  const bool noticed = waitForNotice(notices, &Notices::kept);
  bool withdrawnRan;
  {
    std::lock_guard guard(notices->lock);
    withdrawnRan = notices->withdrawn;
  }
  if (withdrawnRan || !noticed) {
    tout << (withdrawnRan ? "the withdrawn notice ran" : "no notice") << endLine;
    return 1;
  }
  Parcel request, reply;
  tout << "notice, then a call: " << statusDescription(service.sendTransaction(1, request, &reply, 0))
       << endLine;
  return 0;
}

int kept(IQuarn& keeper) {
  Parcel request, reply;
  Status status = keeper.sendTransaction(1, request, &reply, 0);
  sp<IQuarn> object;
  if (status == STATUS_OK) status = reply.readStrongQuarn(&object);
  if (status == STATUS_OK && object == nullptr) status = STATUS_BAD_VALUE;
  Parcel answer;
  if (status == STATUS_OK) status = object->sendTransaction(1, request, &answer, 0);
  int32_t value = 0;
  if (status == STATUS_OK) status = answer.readInt32(&value);
  if (status != STATUS_OK) return fail("calling the kept object", status);
  tout << "kept object answers " << value << endLine;
  status = keeper.sendTransaction(2, request, &reply, 0);
  if (status != STATUS_OK) return fail("dropping it", status);
  tout << "after the drop: " << statusDescription(object->sendTransaction(1, request, &answer, 0)) << endLine;
  return 0;
}

int files(IQuarn& service, const char* name) {
  constexpr std::string_view kText = "through a descriptor";
  Parcel request, reply;
  UniqueFd file;
  Status status = makeMemoryFile(kText, &file);
  if (status == STATUS_OK) status = request.writeFileDescriptor(std::move(file));
  if (status == STATUS_OK) status = service.sendTransaction(1, request, &reply, 0);
  std::vector<uint8_t> bytes;
  if (status == STATUS_OK) status = reply.readByteArray(&bytes);
  if (status != STATUS_OK) return fail("passing a descriptor", status);
  tout << "read back: " << std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())
       << endLine;

  request.clear();
  status = request.writeInt32(5);
  if (status == STATUS_OK) status = service.sendTransaction(2, request, &reply, 0);
  if (status == STATUS_OK) status = reply.readFileDescriptor(&file);
  char received[16];
  const ssize_t got = status == STATUS_OK ? pread(file.get(), received, sizeof received, 0) : -1;
  if (got < 0) return fail("asking for a descriptor", status != STATUS_OK ? status : statusFromErrno(errno));
  file.reset();
  tout << "received: " << std::string_view(received, static_cast<size_t>(got)) << endLine;

  int before = openDescriptors();
  Status refused;
  {
    Parcel full;
    status = writeMemoryFiles(kMaxParcelDescriptors, &full);
    UniqueFd extra;
    if (status == STATUS_OK) status = makeMemoryFile("x", &extra);
    if (status != STATUS_OK) return fail("filling a parcel", status);
    refused = full.writeFileDescriptor(std::move(extra));
  }
  tout << "a descriptor too many: " << statusDescription(refused) << ", left open "
       << openDescriptors() - before << endLine;

  // The service's own count, with a request of its own each time.
  auto serviceDescriptors = [&service] {
    Parcel none, count;
    return service.sendTransaction(3, none, &count, 0) == STATUS_OK ? count.readInt32() : -1;
  };
  before = openDescriptors();
  const int serviceBefore = serviceDescriptors();
  {
    Parcel full;
    status = writeMemoryFiles(kMaxParcelDescriptors, &full);
    if (status != STATUS_OK) return fail("filling a parcel", status);
    refused = service.sendTransaction(99, full, &reply, 0);
  }
  const int serviceAfter = serviceDescriptors();
  tout << "descriptors to an unknown code: " << statusDescription(refused) << ", left open "
       << openDescriptors() - before << " here, " << serviceAfter - serviceBefore << " there" << endLine;

  before = openDescriptors();
  {
    Parcel unread;
    request.clear();
    status = request.writeInt32(5);
    if (status == STATUS_OK) status = service.sendTransaction(2, request, &unread, 0);
    if (status != STATUS_OK) return fail("asking for a descriptor", status);
  }
  tout << "a reply's descriptor never read: left open " << openDescriptors() - before << endLine;

  auto notices = std::make_shared<Notices>();
  uint64_t link = 0;
  status = linkNotice(service, notices, &Notices::kept, &link);
  if (status != STATUS_OK) return fail("linking", status);
  tout << "waiting for " << name << " to go" << endLine;
  flushStandardStreams();
  if (!waitForNotice(notices, &Notices::kept)) {
    tout << "no notice" << endLine;
    return 1;
  }
  before = openDescriptors();
  {
    Parcel full;
    status = writeMemoryFiles(kMaxParcelDescriptors, &full);
    if (status != STATUS_OK) return fail("filling a parcel", status);
    refused = service.sendTransaction(1, full, &reply, 0);
  }
  tout << "descriptors to an object whose process is gone: " << statusDescription(refused) << ", left open "
       << openDescriptors() - before << endLine;
  return 0;
}

// A death notice asked for by the stress: how often it ran, and whether it was withdrawn.
struct NoticeRecord {
  int runs = 0;
  bool withdrawn = false;
};

// What the stress's threads share, under `lock`.
struct Stress {
  sp<IServiceDirectory> manager;
  std::mutex lock;
  std::condition_variable changed;
  uint64_t succeeded = 0;
  bool stopping = false;
  // The first outcome that no restart of the host explains.
  std::string unexpected;
  std::vector<std::shared_ptr<NoticeRecord>> notices;
};

// One stress thread: its own references, notices and choices.
class StressCaller {
 public:
  StressCaller(const std::shared_ptr<Stress>& stress, unsigned seed) : stress_(stress), random_(seed) {}

  void run() {
    while (true) {
      {
        std::lock_guard guard(stress_->lock);
        if (stress_->stopping) return;
      }
      step();
    }
  }

 private:
  struct Linked {
    sp<IQuarn> object;
    uint64_t link;
    std::shared_ptr<NoticeRecord> record;
  };

  size_t pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }

  // Whether `status` is STATUS_OK; a status that a host's restart does not explain is recorded.
  bool succeeded(const char* step, Status status) {
    std::lock_guard guard(stress_->lock);
    if (status == STATUS_OK) {
      ++stress_->succeeded;
      stress_->changed.notify_all();
      return true;
    }
    if (status != STATUS_DEAD_OBJECT && status != STATUS_TIMED_OUT)
      unexpected(step, statusDescription(status));
    return false;
  }
  // Records a fault; under the lock.
  void unexpected(const char* step, const std::string& what) {
    if (stress_->unexpected.empty()) stress_->unexpected = std::string(step) + ": " + what;
    stress_->stopping = true;
    stress_->changed.notify_all();
  }

  // The service held under `name`, looked up when none is; null while the host is away.
  sp<IQuarn>& service(size_t index) {
    static const char* const kNames[] = {"echo", "caller", "keeper"};
    if (services_[index] == nullptr)
      services_[index] = stress_->manager->findService(String16(kNames[index]));
    return services_[index];
  }

  void step() {
    Parcel request, reply;
    int32_t number = static_cast<int32_t>(pick(1000));
    int32_t answer = 0;
    switch (pick(8)) {
      case 0: {  // An echo, answered with the request.
        sp<IQuarn>& echo = service(0);
        if (echo == nullptr) return;
        (void)request.writeInt32(number);
        if (!succeeded("echo", echo->sendTransaction(1, request, &reply, 0))) return echo.clear();
        if (reply.readInt32(&answer) != STATUS_OK || answer != number) return fault("echo", "a wrong answer");
        return;
      }
      case 1: {  // An object of this process or the host's, which the caller calls.
        sp<IQuarn>& caller = service(1);
        if (caller == nullptr) return;
        const bool own = kept_.empty() || pick(2) == 0;
        sp<IQuarn> object = own ? nullptr : kept_[pick(kept_.size())];
        if (own) {
          object = sp<LocalService>::make(String16("tessil.test.IStress"),
                                          [](uint32_t, const Parcel& call, Parcel* back) -> Status {
                                            return back->writeInt32(call.readInt32() + 1000);
                                          });
        }
        (void)request.writeStrongQuarn(object);
        (void)request.writeInt32(number);
        if (!succeeded("calling back", caller->sendTransaction(1, request, &reply, 0))) return caller.clear();
        if (reply.readInt32(&answer) != STATUS_OK || answer != (own ? number + 1000 : 7))
          return fault("calling back", "a wrong answer");
        return;
      }
      case 2: {  // A new object that the keeper keeps.
        sp<IQuarn>& keeper = service(2);
        if (keeper == nullptr) return;
        if (!succeeded("keeping", keeper->sendTransaction(1, request, &reply, 0))) return keeper.clear();
        sp<IQuarn> object;
        if (reply.readStrongQuarn(&object) != STATUS_OK || object == nullptr)
          return fault("keeping", "no object");
        if (kept_.size() == 4) kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(pick(4)));
        kept_.push_back(object);
        return;
      }
      case 3: {  // A kept object, alive while its keeper keeps it.
        if (kept_.empty()) return;
        const size_t index = pick(kept_.size());
        if (!succeeded("calling a kept object", kept_[index]->sendTransaction(1, request, &reply, 0))) {
          kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(index));
          return;
        }
        if (reply.readInt32(&answer) != STATUS_OK || answer != 7) return fault("calling a kept object", "7");
        return;
      }
      case 4: {  // The keeper lets its objects go.
        if (pick(4) != 0) return;
        sp<IQuarn>& keeper = service(2);
        if (keeper != nullptr && !succeeded("dropping", keeper->sendTransaction(2, request, &reply, 0)))
          keeper.clear();
        return;
      }
      case 5: {  // A death notice for one of the objects held.
        std::vector<sp<IQuarn>> held(kept_.begin(), kept_.end());
        for (const sp<IQuarn>& serviceHeld : services_)
          if (serviceHeld != nullptr) held.push_back(serviceHeld);
        if (held.empty()) return;
        auto record = std::make_shared<NoticeRecord>();
        const std::shared_ptr<Stress> stress = stress_;
        uint64_t link = 0;
        const sp<IQuarn>& object = held[pick(held.size())];
        const Status status = object->notifyOnDeath(
            [stress, record] {
              std::lock_guard guard(stress->lock);
              ++record->runs;
              stress->changed.notify_all();
            },
            &link);
        if (status == STATUS_DEAD_OBJECT) return;
        if (status != STATUS_OK) return fault("linking", statusDescription(status));
        std::lock_guard guard(stress_->lock);
        stress_->notices.push_back(record);
        linked_.push_back({object, link, record});
        return;
      }
      case 6: {  // Withdrawing one: after STATUS_OK it must never run.
        if (linked_.empty()) return;
        const size_t index = pick(linked_.size());
        const Linked linked = linked_[index];
        linked_.erase(linked_.begin() + static_cast<ptrdiff_t>(index));
        const Status status = linked.object->cancelDeathNotice(linked.link);
        if (status == STATUS_NAME_NOT_FOUND) return;  // it has run or is running
        if (status != STATUS_OK) return fault("withdrawing", statusDescription(status));
        std::lock_guard guard(stress_->lock);
        linked.record->withdrawn = true;
        return;
      }
      default: {  // Dropping a reference.
        const size_t index = pick(services_.size() + kept_.size());
        if (index < services_.size()) {
          services_[index].clear();
        } else {
          kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(index - services_.size()));
        }
        return;
      }
    }
  }

  void fault(const char* step, const std::string& what) {
    std::lock_guard guard(stress_->lock);
    unexpected(step, what);
  }

  const std::shared_ptr<Stress> stress_;
  std::mt19937 random_;
  std::array<sp<IQuarn>, 3> services_;
  std::vector<sp<IQuarn>> kept_;
  std::vector<Linked> linked_;
};

int stress(unsigned seed, int hosts) {
  // Successful operations in each round.
  constexpr uint64_t kBatch = 100;
  constexpr int kThreads = 4;
  sigset_t restarted;
  sigemptyset(&restarted);
  sigaddset(&restarted, SIGUSR1);
  // Blocked before any thread starts, so that every thread inherits it and the signal waits for sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &restarted, nullptr);
  auto shared = std::make_shared<Stress>();
  shared->manager = defaultServiceManager();
  if (shared->manager == nullptr) return fail("finding the manager", STATUS_NO_SERVICE_MANAGER);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([shared, seed, i] { StressCaller(shared, seed * kThreads + i).run(); });
  }
  for (int round = 1; round <= hosts; ++round) {
    {
      std::unique_lock guard(shared->lock);
      const uint64_t goal = shared->succeeded + kBatch;
      if (!shared->changed.wait_for(guard, kPatience,
                                    [&] { return shared->succeeded >= goal || shared->stopping; })) {
        shared->unexpected = "round " + std::to_string(round) + ": too few calls succeeded";
      }
      if (shared->stopping || !shared->unexpected.empty()) break;
    }
    if (round == hosts) break;
    tout << "round " << round << endLine;
    flushStandardStreams();
    const timespec patience{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    if (sigtimedwait(&restarted, nullptr, &patience) != SIGUSR1) {
      std::lock_guard guard(shared->lock);
      shared->unexpected = "no new host";
      break;
    }
  }
  {
    std::lock_guard guard(shared->lock);
    shared->stopping = true;
  }
  for (std::thread& thread : threads) thread.join();
  if (!shared->unexpected.empty()) {
    terr << "tessil-test-client: " << shared->unexpected << endLine;
    return 1;
  }
  tout << "calls done" << endLine;
  flushStandardStreams();
  std::unique_lock guard(shared->lock);
  const auto allRan = [&] {
    return std::all_of(shared->notices.begin(), shared->notices.end(),
                       [](const auto& notice) { return notice->withdrawn || notice->runs > 0; });
  };
  const bool ran = shared->changed.wait_for(guard, kPatience, allRan);
  for (const auto& notice : shared->notices) {
    if (notice->runs > (notice->withdrawn ? 0 : 1)) {
      tout << (notice->withdrawn ? "a withdrawn notice ran" : "a notice ran twice") << endLine;
      return 1;
    }
  }
  if (!ran) {
    tout << "a notice never ran" << endLine;
    return 1;
  }
  tout << "every notice ran once, no withdrawn one ran" << endLine;
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string command = argc >= 3 ? argv[1] : "";
  const bool numbered = command == "callback" || command == "stress";
  if (argc != (numbered ? 4 : 3) ||
      (!numbered && command != "death" && command != "kept" && command != "files")) {
    terr << "usage: tessil-test-client callback|death|kept|files|stress SERVICE|SEED [N]" << endLine;
    return 2;
  }
  if (command == "stress") return stress(static_cast<unsigned>(atoi(argv[2])), atoi(argv[3]));
  const sp<IServiceDirectory> manager = defaultServiceManager();
  if (manager == nullptr) return fail("finding the manager", STATUS_NO_SERVICE_MANAGER);
  const sp<IQuarn> service = manager->findService(String16::fromUtf8(argv[2]));
  if (service == nullptr) return fail(argv[2], STATUS_NAME_NOT_FOUND);
  if (command == "callback") return callback(*service, static_cast<int32_t>(atoi(argv[3])));
  if (command == "death") return death(*service);
  if (command == "kept") return kept(*service);
  return files(*service, argv[2]);
}
